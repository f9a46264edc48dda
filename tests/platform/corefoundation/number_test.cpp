/*
 * Exercises number objects from creation through reading, comparing and cross-thread counting.
 * Make turns a C++ value into a number, and the tests give it up either with an explicit CFRelease
 * or through Owned. The fixture compares the live-object count before and after each case, so a
 * forgotten release fails the test even when its own checks pass. Shared constants stay outside
 * that bookkeeping.
 */
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "live_objects.h"

namespace {

using Numbers = LiveObjectTest;

// T must have the size and representation that type names, because creation reads the value
// through a bare pointer. The parameter is a local copy, so its address is good only for the
// duration of the call.
template <class T>
CFNumberRef Make(CFNumberType type, T value) {
    return CFNumberCreate(nullptr, type, &value);
}

TEST_F(Numbers, KeepTheirStorageType) {
    // The numbers are created inside the test body, after SetUp took its baseline, and the loop
    // below releases one per row. Abstract types such as kCFNumberIntType are expected to come
    // back as a fixed-width storage type.
    const struct {
        CFNumberRef number;
        CFNumberType storage;
        bool isFloat;
    } cases[] = {
        {Make<SInt8>(kCFNumberSInt8Type, -3), kCFNumberSInt8Type, false},
        {Make<SInt16>(kCFNumberShortType, 300), kCFNumberSInt16Type, false},
        {Make<int>(kCFNumberIntType, 7), kCFNumberSInt32Type, false},
        {Make<long long>(kCFNumberLongLongType, 1LL << 40), kCFNumberSInt64Type, false},
        {Make<SInt64>(kCFNumberSInt64Type, -1), kCFNumberSInt64Type, false},
        {Make<float>(kCFNumberFloatType, 0.1f), kCFNumberFloat32Type, true},
        {Make<double>(kCFNumberDoubleType, 0.1), kCFNumberFloat64Type, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFGetTypeID(c.number), CFNumberGetTypeID());
        EXPECT_EQ(CFNumberGetType(c.number), c.storage);
        EXPECT_EQ(bool(CFNumberIsFloatType(c.number)), c.isFloat);
        CFRelease(c.number);
    }
}

TEST_F(Numbers, GetValueReportsInexactConversions) {
    // This is 2^32, one more than 32 unsigned bits can hold, so reading it as an int must report
    // failure while a 64-bit read succeeds.
    Owned big(Make<SInt64>(kCFNumberSInt64Type, 4294967296LL));
    Owned half(Make<double>(kCFNumberDoubleType, 2.5));
    Owned three(Make<double>(kCFNumberDoubleType, 3.0));
    Owned tenth(Make<double>(kCFNumberDoubleType, 0.1));
    Owned small(Make<int>(kCFNumberIntType, -5));
    int i = 0;
    SInt64 l = 0;
    double d = 0;
    float f = 0;
    SInt8 b = 0;
    EXPECT_FALSE(CFNumberGetValue(big, kCFNumberIntType, &i));
    EXPECT_TRUE(CFNumberGetValue(big, kCFNumberSInt64Type, &l));
    EXPECT_EQ(l, 4294967296LL);
    EXPECT_FALSE(CFNumberGetValue(half, kCFNumberIntType, &i));
    EXPECT_EQ(i, 2);  // truncated, but said to be inexact
    EXPECT_TRUE(CFNumberGetValue(three, kCFNumberSInt64Type, &l));
    EXPECT_EQ(l, 3);
    // The double nearest 0.1 has more significant bits than a float keeps, so narrowing it changes
    // the value and counts as inexact.
    EXPECT_FALSE(CFNumberGetValue(tenth, kCFNumberFloatType, &f));
    EXPECT_TRUE(CFNumberGetValue(tenth, kCFNumberDoubleType, &d));
    EXPECT_TRUE(CFNumberGetValue(small, kCFNumberSInt8Type, &b));
    EXPECT_EQ(b, -5);
    EXPECT_TRUE(CFNumberGetValue(small, kCFNumberDoubleType, &d));
    EXPECT_EQ(d, -5.0);
}

TEST_F(Numbers, InfinityAndNaNAreTheSharedConstants) {
    const double inf = std::numeric_limits<double>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // These compare pointers, not values, which also works for NaN although NaN never equals
    // itself. Since Make hands back the shared object here, there is nothing to release.
    EXPECT_EQ(Make<double>(kCFNumberDoubleType, inf), kCFNumberPositiveInfinity);
    EXPECT_EQ(Make<double>(kCFNumberDoubleType, -inf), kCFNumberNegativeInfinity);
    EXPECT_EQ(Make<float>(kCFNumberFloatType, nan), kCFNumberNaN);
    double d = 0;
    EXPECT_TRUE(CFNumberGetValue(kCFNumberNegativeInfinity, kCFNumberDoubleType, &d));
    EXPECT_EQ(d, -inf);
    CFRelease(kCFNumberPositiveInfinity);  // immortal: release changes nothing
    EXPECT_TRUE(CFEqual(kCFNumberNaN, kCFNumberNaN));
}

TEST_F(Numbers, EqualityIsByValueAcrossStorageAndBooleansAreApart) {
    Owned intThree(Make<int>(kCFNumberIntType, 3));
    Owned doubleThree(Make<double>(kCFNumberDoubleType, 3.0));
    Owned floatHalf(Make<float>(kCFNumberFloatType, 0.5f));
    Owned doubleHalf(Make<double>(kCFNumberDoubleType, 0.5));
    Owned one(Make<int>(kCFNumberIntType, 1));
    EXPECT_TRUE(CFEqual(intThree, doubleThree));
    // Objects that compare equal must hash alike, or a hashed collection could miss a 3 stored as
    // a double when asked for an int 3.
    EXPECT_EQ(CFHash(intThree), CFHash(doubleThree));
    EXPECT_TRUE(CFEqual(floatHalf, doubleHalf));
    EXPECT_FALSE(CFEqual(intThree, one));
    EXPECT_EQ(CFNumberCompare(one, intThree, nullptr), kCFCompareLessThan);
    EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, one));
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFNull), CFNullGetTypeID());
}

TEST_F(Numbers, CountsAreAtomicAcrossThreads) {
    CFNumberRef shared = Make<int>(kCFNumberIntType, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            // The test's own reference keeps the count at one or more throughout, so no thread can
            // destroy the number. The literal is only retained and the boolean only released,
            // 80000 times each over four threads, which is harmless only because neither object is
            // really counted.
            for (int k = 0; k < 20000; ++k) {
                CFRetain(shared);
                CFRetain(CFSTR("shared"));
                CFRelease(kCFBooleanTrue);
                CFRelease(shared);
            }
        });
    // The count is meaningful only after all threads have finished; a lost update would leave it
    // different from 1.
    for (auto& t : threads) t.join();
    EXPECT_EQ(CFGetRetainCount(shared), 1);
    CFRelease(shared);
}

}  // namespace
