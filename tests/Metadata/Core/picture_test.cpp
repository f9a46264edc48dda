/*
 * Tests attached pictures, both alone and listed in a metadata object. A picture has saved and
 * pending values of its own and a state, and the object's attach, remove, copy, write and revert
 * calls change that state. A saved picture that is removed stays listed but hidden until a write
 * drops it, or until a revert or a new attach brings it back. The tests therefore compare
 * ListedPictures, which counts hidden pictures too, with GetAttachedPictures, which leaves them
 * out.
 */
#include "Utils/CFWrapper.h"
#include "test_metadata.h"

using Trellum::CFWrapper;
namespace {

using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;
using State = AttachedPicture::ChangeState;
using Pictures = LiveObjectTest;

// Makes a picture whose values count as saved, so it starts without unsaved changes. The type is
// also the last data byte, which gives pictures of different types different data: a front cover,
// type 3, holds FF D8 03.
std::shared_ptr<AttachedPicture> Picture(AttachedPicture::Type type, const char* description = nullptr) {
    const UInt8 bytes[] = {0xFF, 0xD8, static_cast<UInt8>(type)};
    CFWrapper data(CFDataCreate(nullptr, bytes, 3));
    CFWrapper text(description ? S(description) : nullptr);
    return std::make_shared<AttachedPicture>(data, type, text);
}

// Collects the states in the order given, so one comparison covers several pictures and a failure
// shows them all.
std::vector<State> States(const std::vector<std::shared_ptr<AttachedPicture>>& all) {
    std::vector<State> states;
    for (const auto& p : all) states.push_back(p->GetState());
    return states;
}

// The type reads as Other, which is 0, whenever its value is missing or is not a number.
TEST_F(Pictures, ValuesAndTypes) {
    auto plain = std::make_shared<AttachedPicture>();
    EXPECT_EQ(plain->GetType(), AttachedPicture::Other);
    EXPECT_EQ(plain->GetData(), nullptr);
    EXPECT_EQ(CFNumberGetType(plain->GetNumberValue(AttachedPicture::kTypeKey)), kCFNumberSInt32Type);

    auto front = Picture(AttachedPicture::FrontCover, "cover");
    EXPECT_EQ(front->GetType(), 3);
    EXPECT_EQ(kw::cf::ToUTF8(front->GetDescription()), "cover");
    EXPECT_EQ(CFDataGetLength(front->GetData()), 3);
    // Null hides the saved type 3 as well, so the getter falls back to 0 and does not show the
    // saved value.
    front->SetValue(AttachedPicture::kTypeKey, nullptr);
    EXPECT_EQ(front->GetType(), 0);
    front->SetValue(AttachedPicture::kTypeKey, CFSTR("3"));  // not a number
    EXPECT_EQ(front->GetType(), 0);
    // The description is there but is text, so asking for it as data gives null.
    EXPECT_EQ(front->GetDataValue(AttachedPicture::kDescriptionKey), nullptr);
    front->SetType(AttachedPicture::BackCover);
    EXPECT_EQ(front->GetType(), 4);
    // Merging moves the pending 4 among the saved values. The getter's answer stays the same; only
    // the unsaved change is gone.
    front->MergeChangedMetadataIntoMetadata();
    EXPECT_FALSE(front->HasUnsavedChanges());
    EXPECT_EQ(front->GetType(), 4);
}

// A picture's setter differs here from the metadata object's: the first call records the text as
// pending although it equals the saved one, and the second call takes that entry out again.
TEST_F(Pictures, SettingASavedValueTogglesAPendingChange) {
    auto p = Picture(AttachedPicture::FrontCover, "cover");
    CFWrapper same(S("cover"));
    p->SetDescription(same);
    EXPECT_TRUE(p->HasUnsavedChanges());
    p->SetDescription(same);
    EXPECT_FALSE(p->HasUnsavedChanges());
    p->SetDescription(nullptr);
    EXPECT_EQ(p->GetDescription(), nullptr);
    p->SetData(nullptr);
    // Both removals are pending at this point. Merging deletes the two values, so the getters
    // still answer null once the marks are gone.
    p->MergeChangedMetadataIntoMetadata();
    EXPECT_EQ(p->GetData(), nullptr);
    EXPECT_EQ(p->GetDescription(), nullptr);
}

TEST_F(Pictures, AttachAndRemove) {
    TestMetadata m;
    auto saved = Picture(AttachedPicture::FrontCover);
    m.SavedPicture(saved);
    auto added = Picture(AttachedPicture::BackCover);

    m.AttachPicture(added);
    // Neither a second attach of the same picture nor a null adds to the list: one saved and one
    // added make 2.
    m.AttachPicture(added);
    m.AttachPicture(nullptr);
    EXPECT_EQ(m.ListedPictures(), 2u);
    EXPECT_EQ(added->GetState(), State::Added);

    m.RemoveAttachedPicture(added);  // never written: gone at once
    EXPECT_EQ(m.ListedPictures(), 1u);
    m.RemoveAttachedPicture(saved);  // stays listed, hidden
    EXPECT_EQ(m.ListedPictures(), 1u);
    EXPECT_EQ(saved->GetState(), State::Removed);
    EXPECT_TRUE(m.GetAttachedPictures().empty());
    EXPECT_TRUE(m.GetAttachedPicturesOfType(AttachedPicture::FrontCover).empty());
    m.RemoveAttachedPicture(Picture(AttachedPicture::Other));  // not listed: nothing

    m.AttachPicture(saved);  // back as Saved
    EXPECT_EQ(saved->GetState(), State::Saved);
    // Both changes have cancelled out: the added picture has left the list and the saved one is
    // back in its old state.
    EXPECT_FALSE(m.HasUnsavedChanges());
}

// The list is back, a1, a2, saved. The two added pictures are neighbours on purpose: a loop that
// steps on after erasing a1 would pass over a2 and leave 3 listed. The saved front cover is only
// hidden, so 2 stay listed and back alone is visible.
TEST_F(Pictures, RemovingByTypeTreatsAdjacentAddedPictures) {
    TestMetadata m;
    auto saved = Picture(AttachedPicture::FrontCover);
    auto back = Picture(AttachedPicture::BackCover);
    m.SavedPicture(back);
    auto a1 = Picture(AttachedPicture::FrontCover), a2 = Picture(AttachedPicture::FrontCover);
    m.AttachPicture(a1);
    m.AttachPicture(a2);
    m.SavedPicture(saved);
    m.RemoveAttachedPicturesOfType(AttachedPicture::FrontCover);
    EXPECT_EQ(m.ListedPictures(), 2u);
    EXPECT_EQ(saved->GetState(), State::Removed);
    EXPECT_EQ(m.GetAttachedPictures(), (std::vector<std::shared_ptr<AttachedPicture>>{back}));
}

// The removed pictures are neighbours here as well. Of four listed ones the write drops r1 and r2,
// and the added one becomes Saved like kept.
TEST_F(Pictures, MergeDropsRemovedAndSavesTheRest) {
    TestMetadata m;
    auto r1 = Picture(AttachedPicture::Other), r2 = Picture(AttachedPicture::Other),
         kept = Picture(AttachedPicture::Media);
    m.SavedPicture(r1);
    m.SavedPicture(r2);
    m.SavedPicture(kept);
    auto added = Picture(AttachedPicture::Artist);
    m.AttachPicture(added);
    m.RemoveAttachedPicture(r1);
    m.RemoveAttachedPicture(r2);
    // This change is held by the picture itself, so the write has to merge every remaining
    // picture's values besides the object's own.
    kept->SetDescription(CFSTR("new"));
    EXPECT_TRUE(m.WriteMetadata());
    EXPECT_EQ(m.ListedPictures(), 2u);
    EXPECT_EQ(States({kept, added}), (std::vector<State>{State::Saved, State::Saved}));
    EXPECT_FALSE(kept->HasUnsavedChanges());
    EXPECT_EQ(kw::cf::ToUTF8(kept->GetDescription()), "new");
    EXPECT_FALSE(m.HasUnsavedChanges());
}

TEST_F(Pictures, RevertRestoresRemovedKeepsAddedAndDropsPictureChanges) {
    TestMetadata m;
    auto s1 = Picture(AttachedPicture::FrontCover, "one"), s2 = Picture(AttachedPicture::BackCover);
    m.SavedPicture(s1);
    m.SavedPicture(s2);
    auto added = Picture(AttachedPicture::Other);
    m.AttachPicture(added);
    m.RemoveAttachedPicture(s2);
    s1->SetDescription(CFSTR("two"));
    // Three things happen at once: s2 goes from Removed back to Saved, s1 loses its pending
    // description, and the added picture stays as it was.
    m.RevertUnsavedChanges();
    EXPECT_EQ(States({s1, s2, added}), (std::vector<State>{State::Saved, State::Saved, State::Added}));
    EXPECT_FALSE(s1->HasUnsavedChanges());
    EXPECT_EQ(kw::cf::ToUTF8(s1->GetDescription()), "one");
    EXPECT_TRUE(m.HasUnsavedChanges());  // the added picture is still to be written
}

// Added pictures were never written: removing all of them must not leave them for a
// revert to turn into saved ones.
TEST_F(Pictures, RemoveAllDropsAddedPicturesAtOnce) {
    TestMetadata m;
    auto saved = Picture(AttachedPicture::FrontCover);
    m.SavedPicture(saved);
    auto added = Picture(AttachedPicture::BackCover);
    m.AttachPicture(added);
    // The saved picture is hidden and stays listed while the added one leaves, so the count goes
    // from 2 to 1.
    m.RemoveAllAttachedPictures();
    EXPECT_EQ(m.ListedPictures(), 1u);
    EXPECT_EQ(saved->GetState(), State::Removed);
    m.RevertUnsavedChanges();
    EXPECT_EQ(m.GetAttachedPictures(), (std::vector<std::shared_ptr<AttachedPicture>>{saved}));
    EXPECT_FALSE(m.HasUnsavedChanges());
}

TEST_F(Pictures, CopyAttachedPictures) {
    TestMetadata source, target;
    auto front = Picture(AttachedPicture::FrontCover, "front");
    auto hidden = Picture(AttachedPicture::Other);
    source.SavedPicture(front);
    source.SavedPicture(hidden);
    // A hidden picture of the source must not be copied.
    source.RemoveAttachedPicture(hidden);
    source.AttachPicture(Picture(AttachedPicture::BackCover));
    auto old = Picture(AttachedPicture::Media);
    target.SavedPicture(old);
    auto oldAdded = Picture(AttachedPicture::Media);
    target.AttachPicture(oldAdded);

    target.CopyAttachedPictures(source);
    EXPECT_EQ(old->GetState(), State::Removed);
    const auto copies = target.GetAttachedPictures();
    ASSERT_EQ(copies.size(), 2u);
    // One hidden picture of the target and two copies make 3.
    EXPECT_EQ(target.ListedPictures(), 3u);  // the old Added picture left at once
    // Copies are attached in the source's order, so the same index pairs a copy with its original.
    const auto originals = source.GetAttachedPictures();
    for (size_t k = 0; k < 2; ++k) {
        const auto& from = originals[k];
        // The copy has to be a separate object because the state is part of the picture: with a
        // shared one, a removal in the target would show in the source.
        EXPECT_NE(copies[k], from);
        EXPECT_EQ(copies[k]->GetState(), State::Added);
        EXPECT_EQ(copies[k]->GetType(), from->GetType());
        EXPECT_EQ(copies[k]->GetData(), from->GetData());  // shared, not copied
        EXPECT_EQ(copies[k]->GetDescription(), from->GetDescription());
    }
}

// Source and target are one list here. The pictures to copy have to be taken before the old ones
// are removed, or nothing visible would be left to copy.
TEST_F(Pictures, CopyAttachedPicturesFromItselfKeepsThem) {
    TestMetadata m;
    auto saved = Picture(AttachedPicture::FrontCover, "front");
    m.SavedPicture(saved);
    m.AttachPicture(Picture(AttachedPicture::BackCover));
    m.CopyAttachedPictures(m);
    const auto visible = m.GetAttachedPictures();
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0]->GetType(), AttachedPicture::FrontCover);
    EXPECT_EQ(visible[1]->GetType(), AttachedPicture::BackCover);
    // The first visible picture is therefore the copy, and the original waits hidden for the write
    // to drop it.
    EXPECT_EQ(saved->GetState(), State::Removed);
    EXPECT_TRUE(m.WriteMetadata());
    EXPECT_EQ(m.GetAttachedPictures().size(), 2u);
}

}  // namespace
