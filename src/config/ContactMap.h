#pragma once
// ContactMap: the contacts of an experiment configuration file, keyed by contact
// number and enumerated in the order they were added (file order).

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "config/Contact.h"

namespace KestLib {

class ContactMap {
  public:
    using const_iterator = std::vector<Contact>::const_iterator;

    // Adds the contact under its contact number. False, and the map unchanged,
    // when that number is already taken.
    bool insert(const Contact& contact);

    // The contact with that number, or nullptr.
    const Contact* find(std::uint16_t contactNumber) const;
    bool contains(std::uint16_t contactNumber) const { return find(contactNumber) != nullptr; }
    // The contact with that number; throws KestError when there is none.
    const Contact& at(std::uint16_t contactNumber) const;

    std::size_t size() const { return contacts_.size(); }
    bool empty() const { return contacts_.empty(); }
    const_iterator begin() const { return contacts_.begin(); }
    const_iterator end() const { return contacts_.end(); }
    void clear();

  private:
    std::vector<Contact> contacts_;
    std::unordered_map<std::uint16_t, std::size_t> index_;
};

}  // namespace KestLib
