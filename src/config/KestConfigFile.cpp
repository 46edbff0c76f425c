/*
 * Loads a configuration file into memory and parses it front to back into contacts, sense channels
 * and stimulation channels, which can then be printed as text. All parsing moves one shared
 * cursor, position_, so the sections must be read in file order and each reader must leave the
 * cursor where the next one expects it. Text fields end at a marker byte, while numbers are stored
 * in binary with a fixed width. Structural errors come back as CFILE_ codes; running out of bytes
 * throws EndOfContents, which readFile turns into the code held in endOfContentsCode_ at that
 * moment.
 */
#include "config/KestConfigFile.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/RegularFile.h"
#include "kestlib_codes.h"

namespace KestLib {
namespace {

// The reference is looked up on the first call and kept for later ones.
Logger& logger() {
    static Logger& log = KestLogger::getLogger("KestLib.KestConfigFile");
    return log;
}

// The whole file, or KestError with the reason it cannot be read. Only a
// regular file is read: a FIFO or a device is refused before any read, so a
// wrong name never blocks the caller.
std::vector<std::uint8_t> loadFile(const std::string& fileName) {
    const std::optional<std::string> bytes =
        readRegularFile(fileName, KestConfigFile::MAXIMUM_FILE_SIZE);
    // A missing file arrives as an empty optional, not as an exception, so it gets its system
    // message here and fails like the other cases.
    if (!bytes) throw KestError(std::strerror(ENOENT));
    return {bytes->begin(), bytes->end()};
}

// Prints the title and the items from startIndex on, `count` of them, or all the rest when count
// is 0. With 5 items, startIndex 2 and count 0, n is 5 - 2 = 3 and last is 5, so items 2 to 4 are
// printed. A range that covers no item gives the title alone.
template <class Collection, class Line>
std::string dump(std::string_view method, std::string_view title, const Collection& items,
                 int startIndex, int count, Line line) {
    logger().debug("{}() called, startIndex = {}, count = {}", method, startIndex, count);
    // 64-bit arithmetic, so that startIndex + count cannot overflow an int.
    const std::int64_t first = startIndex;
    const std::int64_t n =
        count == 0 ? static_cast<std::int64_t>(std::size(items)) - first : std::int64_t{count};
    const std::int64_t last = first + n;  // exclusive
    std::string out(title);
    std::int64_t index = 0;
    for (const auto& item : items) {
        if (index >= first && index < last) line(out, item);
        ++index;
    }
    logger().debug("{}", out);
    return out;
}

std::string joinNumbers(const std::vector<std::uint16_t>& values) {
    return fmt::format("{}", fmt::join(values, ", "));
}

}  // namespace

// Does not throw when the file cannot be read: the reason is logged and kept in openFailure_, and
// open_ is not set, so a later readFile returns CFILE_NOT_FOUND_ERROR whatever the reason was.
KestConfigFile::KestConfigFile(std::string fileName) : fileName_(std::move(fileName)) {
    try {
        bytes_ = loadFile(fileName_);
        open_ = true;
    } catch (const std::exception& e) {
        openFailure_ = e.what();
        logger().error("Kest Config File {} cannot be opened, exception = {}", fileName_, e.what());
    }
}

// Parses contents already in memory. They are copied, so the caller's buffer may go away
// afterwards; fileName is not opened here.
KestConfigFile::KestConfigFile(std::string fileName, std::span<const std::uint8_t> contents)
    : fileName_(std::move(fileName)), bytes_(contents.begin(), contents.end()), open_(true) {}

// Drops only the raw bytes; what readFile parsed stays available. A later readFile fails, because
// nothing here loads the bytes again.
int KestConfigFile::closeFile() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    open_ = false;
    position_ = 0;
    return 0;
}

// Returns 0 or a CFILE_ code. After a failure the members keep what was parsed up to that point,
// so the result counts only when 0 is returned. A duplicate contact number leaves as a KestError,
// since only EndOfContents is caught here.
int KestConfigFile::readFile() {
    if (!open_) {
        logger().error("Kest Config File {} has not been be opened succesfully!!", fileName_);
        return CFILE_NOT_FOUND_ERROR;
    }
    // Start from the first byte with empty results, so that a second call does not append to, or
    // collide with, the contacts of the first.
    position_ = 0;
    version_.clear();
    configurationName_.clear();
    subjectId_.clear();
    contacts_.clear();
    senseChannels_.clear();
    stimChannels_.clear();
    commonRefIndex_ = 0;
    commonRefName_.clear();
    try {
        return readAll();
    } catch (const EndOfContents&) {
        // The cast prints a negative code as its 32 bits instead of with a minus sign.
        logger().error(
            "The Kest Config file {} ends before the data is complete, aborting the read with "
            "0x{:08X}.",
            fileName_, static_cast<std::uint32_t>(endOfContentsCode_));
        return endOfContentsCode_;
    }
}

// Each stage sets endOfContentsCode_ before it reads on, so that contents ending anywhere inside
// the stage are reported under that stage's code. Keep the assignment ahead of the reads when
// adding a stage.
int KestConfigFile::readAll() {
    endOfContentsCode_ = CFILE_NOT_KEST_ERROR;
    if (!isSectionIdFound(VERSION_HEADER_STRING)) {
        logger().error("The Kest Config file version header is not found, aborting the read.");
        return CFILE_NOT_KEST_ERROR;
    }
    endOfContentsCode_ = CFILE_UNEXPECTED_VERSION_ERROR;
    version_ = getNextDelimitedString();
    logger().debug("version = {}", version_);
    if (version_ != VERSION_EXPECTED_STRING) {
        logger().error("The Kest Config file version of {}is not readable, aborting the read.",
                       version_);
        return CFILE_UNEXPECTED_VERSION_ERROR;
    }
    // Up to the contacts header, the contacts section is what cannot be found.
    endOfContentsCode_ = CFILE_CONTACTS_DATA_NOT_FOUND_ERROR;
    // A missing name is not fatal: getNextToken returns an empty string and stays on the separator
    // it found. The subject ID lookup then tests the same separator, so a file with only the
    // subject line still yields its subject ID.
    configurationName_ = getNextToken(CONFIGURATION_NAME_TOKEN_NAME);
    logger().debug("configurationName = {}", configurationName_);
    subjectId_ = getNextToken(SUBJECT_ID_TOKEN_NAME);
    // The subject's identity stays out of the logs.
    logger().debug("subjectId = {} characters withheld", subjectId_.size());

    // A nonzero code ends the read at once, as the next section could not be located from a cursor
    // left in the middle of this one.
    if (const int r = getContacts()) return r;
    if (const int r = getSenseChannels()) return r;
    if (const int r = getStimChannels()) return r;

    if (!isSectionIdFound(CONFIG_END_OF_FILE_MARKER_STRING)) {
        logger().error("The Kest Config file EOF marker not found, aborting the read.");
        return CFILE_EOF_NOT_DETECTED_ERROR;
    }
    return 0;
}

int KestConfigFile::getContacts() {
    skip(1);  // the '|' that ends the subject ID line
    if (!isSectionIdFound(CONTACTS_SECTION_STRING)) {
        logger().error("getContacts(), section ID = Contacts: NOT FOUND!!");
        return CFILE_CONTACTS_DATA_NOT_FOUND_ERROR;
    }
    endOfContentsCode_ = CFILE_CONTACTS_DATA_NOT_ENDED_ERROR;
    // At least one contact is read before the next heading is looked for. The loop also ends on a
    // malformed contact, for which no code is returned here; the heading check in getSenseChannels
    // then decides the outcome.
    while (readContact() && !sectionFollows(SENSE_CHANNEL_SECTION_STRING)) {
    }
    // sectionFollows also answers true when too few bytes are left, so that case is told apart
    // here.
    if (!fitsAfterSeparator(SENSE_CHANNEL_SECTION_STRING))
        return CFILE_CONTACTS_DATA_NOT_ENDED_ERROR;
    return 0;
}

// Reads one contact: name, number, jack box number and area with a separator after each of the
// first three, then the delimited description. The numbers are read by width and not searched for
// a separator, because a binary byte may happen to have the separator's value. False means a
// separator was missing and nothing was stored.
bool KestConfigFile::readContact() {
    // The byte between the heading, or the previous contact, and this name.
    skip(1);
    Contact c;
    c.name = getNextStringToken();
    logger().debug("contact name = {}", c.name);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after new contact name.")) return false;
    c.contactNumber = getNextIntegerToken();
    logger().debug("contactNumber = {}", c.contactNumber);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after new contact number.")) return false;
    c.jackBoxNumber = getNextIntegerToken();
    logger().debug("jackBoxNumber = {}", c.jackBoxNumber);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after new jack box number.")) return false;
    c.surfaceArea = getNextFloatToken();
    logger().debug("surfaceArea = {:.7g}", c.surfaceArea);
    c.description = getNextDelimitedString();
    logger().debug("contact description = {}", c.description);
    skip(1);  // the closing '#'
    // Checked before the insert, which would only return false and drop the second contact without
    // a word.
    if (const Contact* other = contacts_.find(c.contactNumber)) {
        throw KestError(
            fmt::format("Kest Config file {}: contact {} has the contact number {} of contact {}",
                        fileName_, c.name, c.contactNumber, other->name));
    }
    contacts_.insert(c);
    return true;
}

// Two headings follow each other here, each with one separator byte in front, and each has its own
// error code. The channel loop then works as the one in getContacts.
int KestConfigFile::getSenseChannels() {
    skip(1);
    if (!isSectionIdFound(SENSE_CHANNEL_SECTION_STRING)) {
        logger().error("getSenseChannels(), section ID = SenseChannelSubclasses: NOT FOUND!!");
        return CFILE_SENSE_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR;
    }
    skip(1);
    if (!isSectionIdFound(SENSE_CHANNEL_SECTION2_STRING)) {
        logger().error("getSenseChannels(), section ID = SenseChannels: NOT FOUND!!");
        return CFILE_SENSE_CHANNEL_DATA_NOT_FOUND_ERROR;
    }
    endOfContentsCode_ = CFILE_SENSE_CHANNEL_DATA_NOT_ENDED_ERROR;
    while (readSenseChannel() && !sectionFollows(STIM_CHANNEL_SECTION_STRING)) {
    }
    if (!fitsAfterSeparator(STIM_CHANNEL_SECTION_STRING))
        return CFILE_SENSE_CHANNEL_DATA_NOT_ENDED_ERROR;
    return 0;
}

// Channels are kept in file order. The contact number is not looked up among the contacts here, so
// a caller must be ready for one that has no contact.
bool KestConfigFile::readSenseChannel() {
    skip(1);
    SenseChannel s;
    s.primaryContactName = getNextStringToken();
    logger().debug("primaryContactName = {}", s.primaryContactName);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after primary contact name.")) return false;
    s.senseChannelName = getNextStringToken();
    logger().debug("senseChannelName = {}", s.senseChannelName);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after sense channel name.")) return false;
    s.contactNumber = getNextIntegerToken();
    logger().debug("sense contactNumber = {}", s.contactNumber);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after sense contact number.")) return false;
    s.referenceNumber = getNextIntegerToken();
    logger().debug("referenceNumber = {}", s.referenceNumber);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after sense reference number.")) return false;
    // No check after the subclass name: the description scan steps over its '~'.
    s.subclassName = getNextStringToken();
    logger().debug("sense subclassName = {}", s.subclassName);
    s.description = getNextDelimitedString();
    logger().debug("sense description = {}", s.description);
    skip(1);  // the closing '#'
    senseChannels_.push_back(std::move(s));
    return true;
}

// Unlike the sections before it, this one may hold no channels: each channel has a heading of its
// own, and its absence ends the loop without an error. The common reference after the channels is
// required.
int KestConfigFile::getStimChannels() {
    skip(1);
    if (!isSectionIdFound(STIM_CHANNEL_SECTION_STRING)) {
        logger().error("getStimChannels(), section ID = StimulationChannelSubclasses: NOT FOUND!!");
        return CFILE_STIM_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR;
    }
    skip(1);
    if (!isSectionIdFound(STIM_CHANNEL_SECTION2_STRING)) {
        logger().error("getStimChannels(), section ID = StimulationChannels: NOT FOUND!!");
        return CFILE_STIM_CHANNEL_DATA_NOT_FOUND_ERROR;
    }
    endOfContentsCode_ = CFILE_STIM_CHANNEL_DATA_NOT_ENDED_ERROR;
    // Each pass moves the position forward by at least 13 bytes, so the loop ends.
    for (;;) {
        skip(1);
        if (!isSectionIdFound(STIM_CHANNEL_SECTION3_STRING)) {
            logger().info("getStimChannels(), section ID = StimChannel: NOT FOUND!!");
            logger().info(
                "getStimChannels(), this config file has no stim channels, which is OK here");
            // Undoes the skip(1) and the heading-sized step of isSectionIdFound, which moves even
            // when nothing matches. The cursor is back on the separator, where the reference check
            // below expects it.
            position_ -= 1 + STIM_CHANNEL_SECTION3_STRING.size();
            break;
        }
        // A malformed channel leaves the cursor inside it, so the search for the reference heading
        // below is what decides the returned code.
        if (!readStimChannel()) break;
        if (sectionFollows(STIM_CHANNEL_REFERENCE_SECTION_STRING)) break;
    }
    if (!fitsAfterSeparator(STIM_CHANNEL_REFERENCE_SECTION_STRING)) {
        return CFILE_STIM_CHANNEL_DATA_NOT_ENDED_ERROR;
    }

    endOfContentsCode_ = CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR;
    skip(1);
    if (!isSectionIdFound(STIM_CHANNEL_REFERENCE_SECTION_STRING)) {
        logger().error("The Kest Config file REF marker not found, aborting the read.");
        return CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR;
    }
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after stim channel common reference string.")) {
        return CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR;
    }
    commonRefIndex_ = getNextIntegerToken();
    logger().debug("commonRefIndex = {}", commonRefIndex_);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after stim channel common reference index.")) {
        return CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR;
    }
    // The '|' that ends the name opens the end marker: without it the marker is missing.
    endOfContentsCode_ = CFILE_EOF_NOT_DETECTED_ERROR;
    // The cursor stays on the '|', so readAll compares the end marker from there without a skip(1)
    // first.
    commonRefName_ = getNextStringToken(LINE_SEPARATOR_INT);
    logger().debug("commonRefName = {}", commonRefName_);
    return 0;
}

// Reads one channel after its heading. The channel is added only once both lists are read and
// match, so a false return leaves no partial channel behind.
bool KestConfigFile::readStimChannel() {
    skip(1);
    StimChannel ch;
    ch.stimChannelName = getNextStringToken();
    logger().debug("stimChannelName = {}", ch.stimChannelName);
    if (!isTokenFound(TOKEN_SEPARATOR_INT, "after stim channel name.")) return false;
    ch.subclassName = getNextStringToken();
    logger().debug("stim subclassName = {}", ch.subclassName);
    ch.description = getNextDelimitedString();
    logger().debug("stim description = {}", ch.description);
    skip(2);  // the closing '#' and a separator byte
    if (!isSectionIdFound(STIM_CHANNEL_ANODE_SECTION_STRING)) {
        logger().error("getStimChannels(), section ID = Anodes: NOT FOUND!!");
        return false;
    }
    ch.anodes = getIntegerList();
    skip(1);
    if (!isSectionIdFound(STIM_CHANNEL_CATHODE_SECTION_STRING)) {
        logger().error("getStimChannels(), section ID = Cathodes: NOT FOUND!!");
        return false;
    }
    ch.cathodes = getIntegerList();
    // Anodes and cathodes are paired by position, so lists of different length cannot be used.
    if (ch.anodes.size() != ch.cathodes.size()) {
        logger().error("Anodes count of {} not equal to Cathods count of {}", ch.anodes.size(),
                       ch.cathodes.size());
        return false;
    }
    stimChannels_.push_back(std::move(ch));
    return true;
}

// Compares the bytes at the cursor with the name and moves past that length whether they match or
// not; a caller that wants to stay must restore position_ itself. Too few bytes give false, not
// EndOfContents. The first test keeps the unsigned subtraction from wrapping when the cursor is
// beyond the end.
bool KestConfigFile::isSectionIdFound(std::string_view sectionName) {
    const bool found = position_ <= bytes_.size() &&
                       bytes_.size() - position_ >= sectionName.size() &&
                       text(position_, position_ + sectionName.size()) == sectionName;
    skip(sectionName.size());
    return found;
}

// Consumes the byte even when it is the wrong one, and throws EndOfContents when there is none.
bool KestConfigFile::isTokenFound(std::uint8_t token, std::string_view suffixStr) {
    if (readByte() == token) return true;
    logger().error("Token {} not found {}", token, suffixStr);
    return false;
}

// Skips whatever precedes the opening delimiter and returns the text up to the next one. The
// cursor is left on the closing delimiter, which is why the record readers skip a byte afterwards.
// Two delimiters in a row give an empty string.
std::string KestConfigFile::getNextDelimitedString() {
    position_ = find(DELIMITER_INT) + 1;
    const std::size_t close = find(DELIMITER_INT);
    std::string value = text(position_, close);
    position_ = close;
    return value;
}

// Finds the next separator and compares the text just before it with tokenName, so anything
// earlier on the way is passed over. On a match the value runs to the end of the line.
std::string KestConfigFile::getNextToken(std::string_view tokenName) {
    const std::size_t separator = find(TOKEN_SEPARATOR_INT);
    position_ = separator;
    // Starts at 0 when the separator comes too early for the whole name, as the subtraction would
    // wrap.
    const std::string found =
        text(separator >= tokenName.size() ? separator - tokenName.size() : 0, separator);
    if (found != tokenName) {
        logger().error("tokenFound = {} is not token desired = {}", found, tokenName);
        return {};
    }
    skip(1);
    return getRestOfLine();
}

std::string KestConfigFile::getRestOfLine() {
    return getNextStringToken(LINE_SEPARATOR_INT);
}

// Leaves the cursor on the end marker, so the caller can check or skip it.
std::string KestConfigFile::getNextStringToken(std::uint8_t theToken) {
    const std::size_t end = find(theToken);
    std::string value = text(position_, end);
    position_ = end;
    return value;
}

// Low byte first: 2C 01 is 0x012C = 300. Two statements fix the order of the reads, which a single
// expression would not.
std::uint16_t KestConfigFile::getNextIntegerToken() {
    const std::uint16_t low = readByte();
    const std::uint16_t high = readByte();
    return static_cast<std::uint16_t>(low | (high << 8));
}

// Four bytes, lowest first, taken as the bits of a float: 00 00 80 3F gives 0x3F800000, which is
// 1.0. Each byte is widened before the shift so that the top one does not reach the sign bit of an
// int.
float KestConfigFile::getNextFloatToken() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{readByte()} << (8 * i);
    return std::bit_cast<float>(bits);
}

// Each value is two bytes followed by one separator byte. After the byte behind the heading, 01
// 00, a separator, 02 00, a separator and the delimiter give {1, 2}. The first value is read
// before the delimiter is looked for, so the result is never empty.
std::vector<std::uint16_t> KestConfigFile::getIntegerList() {
    std::vector<std::uint16_t> values;
    skip(1);
    // Every pass reads three bytes, so the list ends at the latest with the contents.
    for (;;) {
        values.push_back(getNextIntegerToken());
        logger().debug("list value = {}", values.back());
        skip(1);
        if (peekByte() == DELIMITER_INT) {
            skip(1);
            return values;
        }
    }
}

// peekByte throws before the increment, so a failed read does not move the cursor.
std::uint8_t KestConfigFile::readByte() {
    const std::uint8_t b = peekByte();
    ++position_;
    return b;
}

std::uint8_t KestConfigFile::peekByte() const {
    if (position_ >= bytes_.size()) throw EndOfContents{};
    return bytes_[position_];
}

// Returns an index from the start of the contents, not a distance from the cursor. The end test
// also keeps the length given to memchr from wrapping.
std::size_t KestConfigFile::find(std::uint8_t value) const {
    if (position_ >= bytes_.size()) throw EndOfContents{};
    const void* hit = std::memchr(bytes_.data() + position_, value, bytes_.size() - position_);
    if (hit == nullptr) throw EndOfContents{};
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes_.data());
}

// Requires from <= to <= bytes_.size(), which is not checked here. Each byte above 0x7F becomes
// its own '?', so C3 A9 gives two of them, where toAsciiSnapshot gives one.
std::string KestConfigFile::text(std::size_t from, std::size_t to) const {
    std::string out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
        out.push_back(bytes_[i] > 0x7F ? '?' : static_cast<char>(bytes_[i]));
    }
    return out;
}

// The 1 is the separator byte in front of the heading.
bool KestConfigFile::fitsAfterSeparator(std::string_view sectionName) const {
    return position_ + 1 + sectionName.size() <= bytes_.size();
}

// Looks ahead and puts the cursor back. It is also true when the heading no longer fits, so that
// the reading loops stop; their callers then ask fitsAfterSeparator which case it was.
bool KestConfigFile::sectionFollows(std::string_view sectionName) {
    if (!fitsAfterSeparator(sectionName)) return true;
    const std::size_t start = position_;
    skip(1);
    const bool found = isSectionIdFound(sectionName);
    position_ = start;
    return found;
}

// startIndex is a position in file order from 0, not a contact number.
std::string KestConfigFile::getAllContactDefinitions(int startIndex, int count) const {
    return dump("getAllContactDefinitions", "Contacts:\n", contacts_, startIndex, count,
                [](std::string& out, const Contact& c) {
                    out += fmt::format("  {}, {}, {}, {:.7g}, {}\n", c.name, c.contactNumber,
                                       c.jackBoxNumber, c.surfaceArea, c.description);
                });
}

std::string KestConfigFile::getAllSenseChannelDefinitions(int startIndex, int count) const {
    return dump("getAllSenseChannelDefinitions", "Sense Channels:\n", senseChannels_, startIndex,
                count, [](std::string& out, const SenseChannel& s) {
                    out += fmt::format("  {}, {}, {}, {}, {}, {}\n", s.primaryContactName,
                                       s.senseChannelName, s.contactNumber, s.referenceNumber,
                                       s.subclassName, s.description);
                });
}

// One channel takes three lines, but startIndex and count still count channels.
std::string KestConfigFile::getAllStimChannelDefinitions(int startIndex, int count) const {
    return dump("getAllStimChannelDefinitions", "Stim Channels:\n", stimChannels_, startIndex,
                count, [](std::string& out, const StimChannel& s) {
                    out += fmt::format("  {}, {}, {}\n", s.stimChannelName, s.subclassName,
                                       s.description);
                    out += fmt::format("  --> Anodes: {}\n", joinNumbers(s.anodes));
                    out += fmt::format("  --> Cathodes: {}\n", joinNumbers(s.cathodes));
                });
}

}  // namespace KestLib
