/*
 * Checks that the contact map looks up by contact number but lists contacts in the order they were
 * added.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config/ContactMap.h"
#include "base/Failure.h"

using KestLib::Contact;
using KestLib::ContactMap;

TEST(ContactMap, EnumeratesInInsertionOrderAndRefusesTakenNumbers) {
    ContactMap m;
    EXPECT_TRUE(m.insert({"c", 30, 1, 1.0f, ""}));
    EXPECT_TRUE(m.insert({"a", 2, 1, 1.0f, ""}));
    EXPECT_TRUE(m.insert({"b", 17, 1, 1.0f, ""}));
    // Refused because 2 is taken; the lookup below still finds "a", so the first contact isn't
    // overwritten.
    EXPECT_FALSE(m.insert({"again", 2, 9, 9.0f, ""}));

    std::vector<std::uint16_t> order;
    for (const Contact& c : m) order.push_back(c.contactNumber);
    EXPECT_EQ(order, (std::vector<std::uint16_t>{30, 2, 17}));
    EXPECT_EQ(m.at(2).name, "a");
    // For an unknown number find() gives null, while at() throws.
    EXPECT_EQ(m.find(5), nullptr);
    EXPECT_THROW(m.at(5), KestLib::KestError);
    m.clear();
    EXPECT_TRUE(m.empty());
    // clear() also frees the numbers, so 2 can be used again.
    EXPECT_TRUE(m.insert({"a", 2, 1, 1.0f, ""}));
}
