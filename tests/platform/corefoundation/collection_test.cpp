/*
 * Exercises CoreFoundation dictionaries, arrays, data objects and descriptions through their C
 * functions, checking ownership, ordering and equality. Objects from Create and Copy calls go into
 * Owned, which gives up its reference at the end of its scope, while results of Get calls stay
 * borrowed from their container. Several tests hand a container its own contents as input, where
 * the order of reading, retaining and releasing matters.
 */
#include <string>
#include <vector>

#include "live_objects.h"

namespace {

using Collections = LiveObjectTest;

// The type callbacks make the dictionary retain its entries and match keys by value. The caller
// owns the returned reference.
CFMutableDictionaryRef NewDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

TEST_F(Collections, StoringABorrowedValueBackKeepsItAlive) {
    Owned dict(NewDictionary());
    CFDictionarySetValue(dict, CFSTR("Title"), Owned(kw::cf::CreateString("only held by the dictionary")));
    // The value is borrowed from the dictionary and stored back under the same key.
    const void* borrowed = CFDictionaryGetValue(dict, CFSTR("Title"));
    // The dictionary holds the only reference, so the new value must be retained before the old
    // one is released; the other way round would free the string while it is being stored.
    CFDictionarySetValue(dict, CFSTR("Title"), borrowed);
    EXPECT_EQ(kw::cf::ToUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Title")))),
              "only held by the dictionary");
    // One reference is left, the dictionary's own: storing the value again neither leaked nor lost
    // one.
    EXPECT_EQ(CFGetRetainCount(borrowed), 1);
}

TEST_F(Collections, DictionaryKeepsInsertionOrderAndMatchesKeysByValue) {
    Owned dict(NewDictionary());
    const char* keys[] = {"b", "a", "c"};
    for (int k = 0; k < 3; ++k) {
        Owned key(kw::cf::CreateString(keys[k]));
        Owned value(CFNumberCreate(nullptr, kCFNumberIntType, &k));
        CFDictionarySetValue(dict, key, value);
    }
    // A different object with the same text finds the entry; replacing keeps its place.
    Owned a(kw::cf::CreateString("a"));
    // The order stays b, a, c, and only the value in the second place changes. Add then skips a
    // key that is present and Replace one that is absent, so the count stays 3.
    CFDictionarySetValue(dict, a, CFSTR("new"));
    CFDictionaryAddValue(dict, CFSTR("b"), CFSTR("ignored: present"));
    CFDictionaryReplaceValue(dict, CFSTR("zz"), CFSTR("ignored: absent"));
    ASSERT_EQ(CFDictionaryGetCount(dict), 3);
    std::vector<const void*> ks(3), vs(3);
    CFDictionaryGetKeysAndValues(dict, ks.data(), vs.data());
    EXPECT_TRUE(CFEqual(ks[0], CFSTR("b")) && CFEqual(ks[1], CFSTR("a")) && CFEqual(ks[2], CFSTR("c")));
    EXPECT_TRUE(CFEqual(vs[1], CFSTR("new")));
    EXPECT_TRUE(CFDictionaryContainsKey(dict, CFSTR("c")));
    CFDictionaryRemoveValue(dict, CFSTR("a"));
    EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("a")));
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("a")), nullptr);

    Owned copy(CFDictionaryCreateMutableCopy(nullptr, 0, dict));
    EXPECT_TRUE(CFEqual(copy, dict));
    // Changing the copy makes the two unequal, which shows that they do not share their entries.
    CFDictionarySetValue(copy, CFSTR("c"), kCFBooleanTrue);
    EXPECT_FALSE(CFEqual(copy, dict));
    CFDictionaryRemoveAllValues(copy);
    EXPECT_EQ(CFDictionaryGetCount(copy), 0);
}

TEST_F(Collections, NullCallBacksKeepRawPointers) {
    Owned dict(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
    // A plain int is no CoreFoundation object, so retaining it or comparing it with CFEqual would
    // be invalid. Without callbacks the containers handle just the address.
    static int marker;
    CFDictionarySetValue(dict, &marker, &marker);
    EXPECT_EQ(CFDictionaryGetValue(dict, &marker), &marker);
    Owned arr(CFArrayCreateMutable(nullptr, 0, nullptr));
    CFArrayAppendValue(arr, &marker);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, 0), &marker);
}

TEST_F(Collections, ArraysAppendRetainAndKeepDuplicates) {
    const void* values[] = {CFSTR("ogg"), CFSTR("oga")};
    Owned first(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
    Owned all(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendArray(all, first, CFRangeMake(0, CFArrayGetCount(first)));
    CFArrayAppendArray(all, first, CFRangeMake(0, 2));
    // The source is the array being grown, so its elements must still be readable if the storage
    // moves. The array now holds ogg, oga, ogg, oga, ogg.
    CFArrayAppendArray(all, all, CFRangeMake(0, 1));  // appending from itself
    {
        // The local reference ends with this block, so the array must have retained the string for
        // the check below to find it.
        Owned temp(kw::cf::CreateString("temp"));
        CFArrayAppendValue(all, temp);
    }
    EXPECT_EQ(CFArrayGetCount(all), 6);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(all, 5), CFSTR("temp")));
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(all, CFRangeMake(0, 6), CFSTR("oga")), 1);
    CFArrayRemoveValueAtIndex(all, 0);
    CFArrayInsertValueAtIndex(all, 0, CFSTR("wv"));
    // Set overwrites in place where Insert shifts: the result is wv, dsf, ogg, oga, ogg, temp,
    // still six long, so index 6 is one past the end and yields null.
    CFArraySetValueAtIndex(all, 1, CFSTR("dsf"));
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(all, 0), CFSTR("wv")));
    EXPECT_EQ(CFArrayGetValueAtIndex(all, 6), nullptr);
    Owned copy(CFArrayCreateCopy(nullptr, all));
    EXPECT_TRUE(CFEqual(copy, all));
}

TEST_F(Collections, DataCopiesOrBorrows) {
    UInt8 bytes[] = {1, 2, 3};
    Owned copied(CFDataCreate(nullptr, bytes, 3));
    // The null allocator as deallocator means the bytes are never freed by the data object, which
    // is needed for an array on the stack.
    Owned borrowed(CFDataCreateWithBytesNoCopy(nullptr, bytes, 3, kCFAllocatorNull));
    EXPECT_EQ(CFDataGetBytePtr(borrowed), bytes);
    EXPECT_NE(CFDataGetBytePtr(copied), bytes);
    EXPECT_TRUE(CFEqual(copied, borrowed));
    // The borrowed object sees this change and the copied one keeps 1, 2, 3, so they stop being
    // equal.
    bytes[0] = 9;
    EXPECT_FALSE(CFEqual(copied, borrowed));
    Owned empty(CFDataCreateWithBytesNoCopy(nullptr, nullptr, 0, kCFAllocatorNull));
    EXPECT_EQ(CFDataGetLength(empty), 0);
    Owned grown(CFDataCreateMutableCopy(nullptr, 0, copied));
    CFDataAppendBytes(grown, bytes, 3);
    // The replacement bytes lie in the buffer being changed. It holds 1, 2, 3, 9, 2, 3, so offset
    // 4 gives 2, 3, which take the place of the leading 1; they must be read before the tail
    // shifts.
    CFDataReplaceBytes(grown, CFRangeMake(0, 1), CFDataGetBytePtr(grown) + 4, 2);
    const UInt8 want[] = {2, 3, 2, 3, 9, 2, 3};
    ASSERT_EQ(CFDataGetLength(grown), 7);
    EXPECT_EQ(std::vector<UInt8>(CFDataGetBytePtr(grown), CFDataGetBytePtr(grown) + 7),
              std::vector<UInt8>(want, want + 7));
}

TEST_F(Collections, DescriptionsNestValues) {
    const SInt64 n = 3;
    Owned num(CFNumberCreate(nullptr, kCFNumberSInt64Type, &n));
    const void* items[] = {CFSTR("x"), num.ref, kCFNull};
    Owned arr(CFArrayCreate(nullptr, items, 3, &kCFTypeArrayCallBacks));
    Owned dict(NewDictionary());
    CFDictionarySetValue(dict, CFSTR("k"), arr);
    // Strings appear without quotes and nested containers are written inline. The temporary Owned
    // keeps the description alive until the conversion is done.
    EXPECT_EQ(kw::cf::ToUTF8(Owned(CFCopyDescription(dict))), "{ k = ( x, 3, <null> ); }");
}

}  // namespace
