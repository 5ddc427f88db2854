// The wait queues of the spool and the recorders: ranks, joins, take, capacity, and the
// recorder selection by medium and speed.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "recorder/Queue.h"
#include "recorder/WriterQueues.h"
#include "tests/support/Thrown.h"

namespace {

// A writer record with the given number, description and speeds per class name.
WriterRecord writer(int number, const char* description,
                    std::initializer_list<std::pair<const char*, int>> speeds) {
    WriterRecord w;
    w.number = number;
    w.description = description;
    for (const auto& [cls, speed] : speeds)
        for (int i = 0; i < 10; ++i)
            if (std::string(WriterRecord::speedClasses[i]) == cls) w.speeds[i] = speed;
    return w;
}

WriterRecord cdWriter(int number) {
    return writer(number, "SIM CDWRITER 1.0", {{"CD", 48}, {"CD-R", 8}, {"CD-RW", 4}});
}

std::string messageOf(const std::function<void()>& f) { return zedtest::thrownMessage(f, "(no exception)"); }

}  // namespace

TEST(Queue, RanksFollowArrivalAndCloseGaps) {
    Queue q;
    EXPECT_EQ(q.getRank(5), Queue::kNotQueued);
    for (int id : {5, 7, 9}) q.add(id);
    EXPECT_EQ(q.getRank(5), 0);
    EXPECT_EQ(q.getRank(7), 1);
    EXPECT_EQ(q.getRank(9), 2);
    q.remove(7);
    EXPECT_EQ(q.getRank(9), 1);
    q.remove(42);  // absent: nothing happens
    EXPECT_EQ(q.size(), 2);
    q.remove(5);
    EXPECT_EQ(q.getRank(9), 0);
    EXPECT_EQ(q.getRank(5), Queue::kNotQueued);
}

TEST(Queue, RemoveTakesOnlyTheFirstEqualEntry) {
    Queue q;
    for (int id : {3, 4, 3}) q.add(id);
    q.remove(3);
    EXPECT_EQ(q.getRank(4), 0);
    EXPECT_EQ(q.getRank(3), 1);
}

TEST(Queue, ThousandWaitersAreTheLimit) {
    Queue q;
    for (int i = 0; i < 1000; ++i) q.add(i);
    EXPECT_EQ(messageOf([&] { q.add(1000); }), "too many users at the same time");
    EXPECT_EQ(q.size(), 1000);
    EXPECT_EQ(q.getRank(999), 999);
    q.remove(0);
    q.add(1000);  // room again
    EXPECT_EQ(q.getRank(1000), 999);
}

TEST(WriterQueues, SecondFlowOnOneRecorderWaitsBehindTheFirst) {
    std::vector<WriterRecord> ws{cdWriter(1)};
    WriterQueues wq(ws);
    EXPECT_EQ(wq.joinSuitable(100, "CD-R", 4), 1);
    EXPECT_EQ(wq.joinSuitable(200, "CD-R", 4), 1);
    EXPECT_EQ(wq.getRank(100), 0);
    EXPECT_EQ(wq.getRank(200), 1);
    EXPECT_EQ(wq.take(200), -1);  // not at the head yet
    EXPECT_EQ(wq.take(100), 0);
    EXPECT_EQ(wq.getRank(100), 0) << "a taken recorder keeps its flow at the head";
    wq.remove(100);
    EXPECT_EQ(wq.getRank(200), 0);
    EXPECT_EQ(wq.take(200), 0);
}

TEST(WriterQueues, TakeChoosesTheQueueHeadedAndLeavesTheOthers) {
    std::vector<WriterRecord> ws{cdWriter(1), cdWriter(2)};
    WriterQueues wq(ws);
    wq.joinNamed(1, WriterQueues::displayName(ws[0]).view());  // someone ahead on recorder 1
    EXPECT_EQ(wq.joinSuitable(2, "", 0), 2);
    EXPECT_EQ(wq.rankIn(0, 2), 1);
    EXPECT_EQ(wq.rankIn(1, 2), 0);
    EXPECT_EQ(wq.getRank(2), 0);
    EXPECT_EQ(wq.take(2), 1);
    EXPECT_EQ(wq.rankIn(0, 2), Queue::kNotQueued);
    EXPECT_EQ(wq.rankIn(1, 2), 0);
    wq.remove(2);
    EXPECT_EQ(wq.getRank(2), Queue::kNotQueued);
    EXPECT_EQ(wq.getRank(1), 0);
}

TEST(WriterQueues, JoinSuitableFailsWithTheRequestAsGiven) {
    std::vector<WriterRecord> ws{
        writer(1, "A", {{"CD", 48}, {"CD-R", 8}, {"DVD", 16}, {"DVD+RW", 2}}),
        writer(2, "B", {{"CD", 48}, {"CD-R", 8}, {"DVD", 16}, {"DVD+RW", 3}}),
    };
    WriterQueues wq(ws);
    struct Case {
        const char* medium;
        int speed;
        const char* message;
    } cases[] = {
        {"DVD+RW", 4, "No 4x DVD+RW writer available!"},
        {"DVD-RAM", 0, "No 0x DVD-RAM writer available!"},
        {"BD-R", 1, "No 1x BD-R writer available!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { wq.joinSuitable(9, c.medium, c.speed); }), c.message) << c.medium;
        EXPECT_EQ(wq.getRank(9), Queue::kNotQueued) << c.medium;
    }
    EXPECT_EQ(wq.joinSuitable(9, "DVD+RW", 3), 1);
    EXPECT_EQ(wq.rankIn(1, 9), 0);
    EXPECT_EQ(wq.rankIn(0, 9), Queue::kNotQueued);
}

TEST(WriterQueues, JoinNamedMatchesTheCutDisplayNameOnly) {
    // 40 characters of description: the display name is "3 " and its first 25.
    const char* longDescription = "PLEXTOR  DVDR   PX-716A 1.11 EXTRA WORDS";
    ASSERT_EQ(std::string(longDescription).size(), 40u);
    std::vector<WriterRecord> ws{cdWriter(1), writer(3, longDescription, {{"CD-R", 8}})};
    WriterQueues wq(ws);
    std::string cut = std::string("3 ") + std::string(longDescription).substr(0, 25);
    EXPECT_EQ(WriterQueues::displayName(ws[1]).str(), cut);
    EXPECT_EQ(WriterQueues::displayName(ws[0]).str(), "1 SIM CDWRITER 1.0");

    std::string full = std::string("3 ") + longDescription;
    EXPECT_EQ(messageOf([&] { wq.joinNamed(5, full); }), "Writer \"" + full + "\" not available!");
    EXPECT_EQ(messageOf([&] { wq.joinNamed(5, "1 sim cdwriter 1.0"); }),
              "Writer \"1 sim cdwriter 1.0\" not available!")
        << "names compare exactly";
    EXPECT_EQ(wq.getRank(5), Queue::kNotQueued);
    EXPECT_EQ(wq.joinNamed(5, cut), 1);
    EXPECT_EQ(wq.rankIn(1, 5), 0);
    EXPECT_EQ(wq.rankIn(0, 5), Queue::kNotQueued);
}

TEST(WriterQueues, FullQueueLeavesTheJoiningFlowInNoQueue) {
    std::vector<WriterRecord> ws{cdWriter(1), cdWriter(2)};
    WriterQueues wq(ws);
    for (int id = 0; id < 1000; ++id) wq.joinNamed(id, "2 SIM CDWRITER 1.0");
    EXPECT_EQ(messageOf([&] { wq.joinSuitable(5000, "CD-R", 1); }), "too many users at the same time");
    EXPECT_EQ(wq.rankIn(0, 5000), Queue::kNotQueued) << "the queue joined before the full one is left again";
    EXPECT_EQ(wq.rankIn(1, 5000), Queue::kNotQueued);
}

TEST(WriterQueues, CanWriteBySpeedMediumAndGenericOnlyRule) {
    WriterRecord full = writer(1, "FULL", {{"CD", 48}, {"CD-R", 8}, {"CD-RW", 4}, {"DVD", 16}, {"DVD-R", 2},
                                           {"DVD+R_DL", 4}});
    WriterRecord genericCD = writer(2, "READER", {{"CD", 40}});
    WriterRecord nothing = writer(3, "NONE", {});
    EXPECT_TRUE(isGenericOnly(genericCD));
    EXPECT_FALSE(isGenericOnly(full));
    EXPECT_FALSE(isGenericOnly(nothing));

    struct Case {
        const WriterRecord* w;
        const char* medium;
        int speed;
        bool someGenericOnly;
        bool expected;
    } cases[] = {
        {&full, "", 0, false, true},          // empty medium = CD-R, speed 0 = 1
        {&full, "", 8, false, true},
        {&full, "", 9, false, false},
        {&full, "CD-RW", 4, false, true},
        {&full, "CD-RW", 5, false, false},
        {&full, "DVD+R_DL", 4, false, true},
        {&full, "DVD+R DL", 1, false, false},  // only the exact class names
        {&full, "cd-r", 1, false, false},
        {&full, "DVD+RW", 1, false, false},
        {&full, "CD", 48, false, true},       // generic request, no generic-only recorder
        {&full, "CD", 48, true, false},       // ... goes only to generic-only recorders
        {&full, "DVD", 1, true, false},
        {&full, "CD-R", 1, true, true},       // the rule is for the generic names only
        {&genericCD, "CD", 40, true, true},
        {&genericCD, "CD", 41, true, false},
        {&genericCD, "CD-R", 1, true, false},
        {&nothing, "", 0, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canWrite(*c.w, c.medium, c.speed, c.someGenericOnly), c.expected)
            << c.w->description.str() << " " << c.medium << " " << c.speed << " " << c.someGenericOnly;
}

TEST(WriterQueues, GenericRequestJoinsOnlyGenericOnlyRecorders) {
    std::vector<WriterRecord> ws{cdWriter(1), writer(2, "READER", {{"CD", 40}}), cdWriter(3)};
    WriterQueues wq(ws);
    EXPECT_EQ(wq.countWriters("CD", 1), 1);
    EXPECT_EQ(wq.joinSuitable(-7, "CD", 1), 1);  // a copy's reading device
    EXPECT_EQ(wq.rankIn(1, -7), 0);
    EXPECT_EQ(wq.take(-7), 1);
    EXPECT_EQ(wq.countWriters("CD-R", 1), 2);

    std::vector<WriterRecord> noGeneric{cdWriter(1), cdWriter(2)};
    WriterQueues plain(noGeneric);
    EXPECT_EQ(plain.joinSuitable(-7, "CD", 1), 2);
}

TEST(WriterQueues, PublishedObjectOutlivesItsReplacement) {
    std::vector<WriterRecord> one{cdWriter(1)};
    publishWriterQueues(std::make_shared<WriterQueues>(one));
    std::shared_ptr<WriterQueues> held = currentWriterQueues();
    held->joinSuitable(1, "", 0);
    std::vector<WriterRecord> two{cdWriter(1), cdWriter(2)};
    publishWriterQueues(std::make_shared<WriterQueues>(two));
    EXPECT_EQ(currentWriterQueues()->numOfQueues(), 2);
    EXPECT_EQ(held->getRank(1), 0) << "a reader's object stays valid";
    publishWriterQueues(nullptr);
}
