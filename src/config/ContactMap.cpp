/*
 * Keeps contacts in a vector in insertion order, with a hash index from contact number to vector
 * position, so a lookup by number and a walk in file order use one copy.
 */
#include "config/ContactMap.h"

#include <fmt/format.h>

#include "base/Failure.h"

namespace KestLib {

bool ContactMap::insert(const Contact& contact) {
    if (index_.contains(contact.contactNumber)) return false;
    // The vector may reallocate here, so pointers from find and references from at must not be
    // kept across an insert.
    contacts_.push_back(contact);
    try {
        index_.emplace(contact.contactNumber, contacts_.size() - 1);
    } catch (...) {
        contacts_.pop_back();  // keep the list and the index in step
        throw;
    }
    return true;
}

const Contact* ContactMap::find(std::uint16_t contactNumber) const {
    const auto it = index_.find(contactNumber);
    return it == index_.end() ? nullptr : &contacts_[it->second];
}

const Contact& ContactMap::at(std::uint16_t contactNumber) const {
    if (const Contact* c = find(contactNumber)) return *c;
    throw KestError(
        fmt::format("No contact with contact number {} in the configuration", contactNumber));
}

void ContactMap::clear() {
    contacts_.clear();
    index_.clear();
}

}  // namespace KestLib
