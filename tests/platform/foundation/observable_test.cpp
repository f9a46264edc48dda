/*
 * Drives key-value observing with two small Observable classes, a Player that holds a Track. Their
 * setters go through setValue, which announces the change to observers of the key, of keys that
 * depend on it and of key paths that lead through it. Player supplies the dependencies and the
 * object behind a key, and the tests count callbacks to show that observation moves along when the
 * source is replaced.
 */
#include "platform/foundation/observable.h"

#include <gtest/gtest.h>

using namespace kw;

namespace {

class Track final : public Observable {
public:
    double totalLength() const { return length_; }
    void setTotalLength(double value) { setValue("totalLength", length_, value); }

private:
    double length_ = 0;
};

class Player final : public Observable {
public:
    void setCurrentSource(std::shared_ptr<Track> track) { setValue("currentSource", source_, std::move(track)); }
    void setCurrentPosition(double value) { setValue("currentPosition", position_, value); }

    // Starts from the base class's set and adds the keys whose change also means a change of the
    // given key. "totalLength" needs both entries: "currentSource" reports a replaced track, and
    // "currentSource.totalLength" a new length on the same track.
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override {
        auto keys = Observable::keyPathsForValuesAffectingValueForKey(key);
        if (key == "timeLeft") keys.insert("currentPosition");
        if (key == "totalLength") keys.insert({"currentSource", "currentSource.totalLength"});
        if (key == "a") keys.insert("b");  // a cycle: must not recurse for ever
        if (key == "b") keys.insert("a");
        return keys;
    }
    // Supplies the object behind the first part of a key path, so that the rest of the path can be
    // observed on it. Keys without an observable object give null.
    std::shared_ptr<Observable> observableValueForKey(const std::string& key) const override {
        return key == "currentSource" ? source_ : nullptr;
    }

private:
    std::shared_ptr<Track> source_;
    double position_ = 0;
};

}  // namespace

TEST(KeyValueObserving, SettersAnnounceWillAndDid) {
    auto player = std::make_shared<Player>();
    std::vector<std::string> heard;
    // The final true asks for a prior callback as well, so one set produces "will:" and then
    // "did:", while the observer registered after it hears the change once.
    auto withPrior = player->addObserver(
        "currentPosition",
        [&](const KeyValueChange& c) {
            heard.push_back(std::string(c.isPrior ? "will:" : "did:") + c.keyPath);
            EXPECT_EQ(c.object, player.get());
        },
        true);
    auto didOnly = player->addObserver("currentPosition", [&](const KeyValueChange&) { heard.push_back("plain"); });
    player->setCurrentPosition(1.5);
    EXPECT_EQ(heard, (std::vector<std::string>{"will:currentPosition", "did:currentPosition", "plain"}));

    heard.clear();
    player->removeObserver(withPrior);
    didOnly.reset();  // dropping the reference ends the observation too
    player->setCurrentPosition(2);
    EXPECT_TRUE(heard.empty());
}

TEST(KeyValueObserving, DependentKeysAndKeyPathsFollowTheirObject) {
    auto player = std::make_shared<Player>();
    auto first = std::make_shared<Track>(), second = std::make_shared<Track>();
    player->setCurrentSource(first);
    int timeLeft = 0, totalLength = 0;
    auto o1 = player->addObserver("timeLeft", [&](const KeyValueChange& c) {
        EXPECT_EQ(c.keyPath, "timeLeft");
        ++timeLeft;
    });
    auto o2 = player->addObserver("totalLength", [&](const KeyValueChange&) { ++totalLength; });

    player->setCurrentPosition(3);
    EXPECT_EQ(timeLeft, 1);
    first->setTotalLength(10);  // through the key path
    EXPECT_EQ(totalLength, 1);
    // Both dependencies of totalLength run through currentSource, yet replacing the source must
    // count once: the total goes from 1 to 2, not 3.
    player->setCurrentSource(second);
    EXPECT_EQ(totalLength, 2);
    first->setTotalLength(11);  // the old source is no longer heard
    EXPECT_EQ(totalLength, 2);
    second->setTotalLength(12);
    EXPECT_EQ(totalLength, 3);

    // A key path registered directly, and a dependency cycle.
    int direct = 0, cyclic = 0;
    auto o3 = player->addObserver("currentSource.totalLength", [&](const KeyValueChange&) { ++direct; });
    auto o4 = player->addObserver("a", [&](const KeyValueChange&) { ++cyclic; });
    second->setTotalLength(13);
    // Announces "b" by hand, as no setter exists for it. "a" depends on "b" and "b" on "a", so the
    // walk must stop after one round and call the observer once.
    player->didChangeValueForKey("b");
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(cyclic, 1);
}
