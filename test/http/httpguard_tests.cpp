// The pieces of the connection guard that need no socket: reading a request head, the log limiter and the
// connection cap. The guard on real connections is tested with the server (httpserver_tests.cpp).

#include <httpguard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpguard_tests {

using namespace std::chrono_literals;

TEST(HTTPRequestHeadEnd, FoundAfterTheEmptyLineInEitherLineEnd)
{
    const struct {
        std::string text;
        std::optional<size_t> end;
    } cases[]{
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
        // Empty lines before the request line are not the end of a head.
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
        {"\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FindHTTPHeadEnd(c.text), c.end) << c.text;
    // A search resumed near the end of what was seen before finds an end split across arrivals.
    const std::string split{"GET / HTTP/1.1\r\nA: b\r\n\r\n"};
    EXPECT_EQ(FindHTTPHeadEnd(split, split.size() - 4), split.size());
}

TEST(HTTPRequestHead, ParsesTheRequestLineAndHeaders)
{
    const std::optional<HTTPRequestHead> head{ParseHTTPRequestHead(
        "\r\nPOST /wallet/w1?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization:  Basic abc= \r\n"
        "authorization: second\r\nContent-Length:5\r\n\r\n")};
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->uri, "/wallet/w1?x=1");
    EXPECT_EQ(head->version, "HTTP/1.1");
    EXPECT_EQ(head->headers.size(), 4u);
    // The first of a repeated header counts, whatever the case of its name, without surrounding blanks.
    EXPECT_EQ(head->Header("AUTHORIZATION"), "Basic abc=");
    EXPECT_EQ(head->Header("content-length"), "5");
    EXPECT_EQ(head->Header("Expect"), std::nullopt);
    EXPECT_TRUE(ParseHTTPRequestHead("GET / HTTP/1.0\n\n"));
}

TEST(HTTPRequestHead, MalformedHeadsAreRefused)
{
    for (const std::string text : {
             "GET /\r\n\r\n",                                // two fields
             "GET / HTTP/1.1 x\r\n\r\n",                     // four fields
             "GET  / HTTP/1.1\r\n\r\n",                      // an empty field
             "GET / HTTP/2.0\r\n\r\n",                       // not HTTP/1.x
             "GET / HTTP/1.1\r\nNoColon\r\n\r\n",            // header without a colon
             "GET / HTTP/1.1\r\n: value\r\n\r\n",            // empty name
             "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",        // blank in the name
             "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n",   // a folded line
             "GET / HTTP/1.1\r\nA: b\r\n",                   // no empty line
         }) {
        EXPECT_FALSE(ParseHTTPRequestHead(text)) << text;
    }
}

TEST(HTTPRefusal, ReplyClosesWithAnEmptyBody)
{
    EXPECT_EQ(HTTPRefusalReply(401, {{"WWW-Authenticate", "Basic realm=\"jsonrpc\""}}),
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"jsonrpc\"\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(HTTPRefusalReply(413, {}), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HTTPLogLimiter, OneLinePerKeyPerWindowWithTheCountLeftOut)
{
    HTTPLogLimiter limiter{60s};
    const HTTPLogLimiter::Clock::time_point t0{};
    EXPECT_EQ(limiter.Admit("a", t0), 0u);
    EXPECT_EQ(limiter.Admit("a", t0 + 1s), std::nullopt);
    EXPECT_EQ(limiter.Admit("a", t0 + 59s), std::nullopt);
    // Another key has a window of its own.
    EXPECT_EQ(limiter.Admit("b", t0 + 30s), 0u);
    EXPECT_EQ(limiter.Admit("a", t0 + 60s), 2u);
    EXPECT_EQ(limiter.Admit("a", t0 + 61s), std::nullopt);
    EXPECT_EQ(limiter.Admit("b", t0 + 90s), 0u);
    EXPECT_EQ(limiter.Admit("a", t0 + 200s), 1u);
}

TEST(HTTPLogLimiter, FullTableDropsPassedKeysAndHoldsNewOnesBack)
{
    HTTPLogLimiter limiter{60s, /*max_keys=*/2};
    const HTTPLogLimiter::Clock::time_point t0{};
    EXPECT_EQ(limiter.Admit("a", t0), 0u);
    EXPECT_EQ(limiter.Admit("b", t0 + 10s), 0u);
    // Both windows are open: a third address cannot push one out to log again.
    EXPECT_EQ(limiter.Admit("c", t0 + 20s), std::nullopt);
    EXPECT_EQ(limiter.Admit("a", t0 + 30s), std::nullopt);
    // Once a's window passed, a new key takes its place; b keeps its window.
    EXPECT_EQ(limiter.Admit("c", t0 + 61s), 0u);
    EXPECT_EQ(limiter.Admit("b", t0 + 62s), std::nullopt);
}

TEST(HTTPReplyBudget, AdmitsBelowTheLimitAndAlwaysTheOnlyReply)
{
    HTTPReplyBudget budget{100, /*queue_room=*/0};
    std::optional<HTTPReplyBudget::Charge> first{budget.Admit()};
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Add(40));
    // Below the limit: admitted, also while another is still outstanding, and while another is being built.
    std::optional<HTTPReplyBudget::Charge> second{budget.Admit()};
    ASSERT_TRUE(second);
    std::optional<HTTPReplyBudget::Charge> late{budget.Admit()};
    ASSERT_TRUE(late);
    EXPECT_EQ(budget.Replies(), 3u);
    EXPECT_EQ(budget.Unbuilt(), 2u);
    EXPECT_TRUE(second->Add(70));
    EXPECT_FALSE(budget.Admit());
    EXPECT_EQ(budget.Bytes(), 110u);
    // Finished past the limit others reached meanwhile: not charged, and not to be sent.
    EXPECT_FALSE(late->Add(30));
    EXPECT_EQ(budget.Bytes(), 110u);
    EXPECT_EQ(budget.Unbuilt(), 0u);
    late.reset();
    // A charge counts whole until it is given back.
    first.reset();
    EXPECT_EQ(budget.Bytes(), 70u);
    second.reset();
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Replies(), 0u);
    // Once every other reply is gone, the next is admitted whatever the bytes of its own; a refusal charges nothing.
    std::optional<HTTPReplyBudget::Charge> third{budget.Admit()};
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->Add(1000));
    EXPECT_FALSE(budget.Admit());
    EXPECT_EQ(budget.Replies(), 1u);
    third.reset();
    // While a reply larger than the whole limit is what is expected, one request is built at a time.
    third = budget.Admit();
    ASSERT_TRUE(third);
    EXPECT_FALSE(budget.Admit());
}

/** Admits charges into `charges` until the budget refuses one: how many it admitted (at most a thousand, so that a
 *  budget that never refuses fails the count, not the test's memory). */
size_t AdmitUntilRefused(HTTPReplyBudget& budget, std::vector<HTTPReplyBudget::Charge>& charges)
{
    size_t admitted{0};
    while (admitted < 1000) {
        std::optional<HTTPReplyBudget::Charge> charge{budget.Admit()};
        if (!charge) break;
        charges.push_back(std::move(*charge));
        ++admitted;
    }
    return admitted;
}

TEST(HTTPReplyBudget, RequestsNotBuiltYetCountAsTheLargestReplyLatelyAndAtLeastAShareOfTheLimit)
{
    constexpr size_t LIMIT{HTTP_REPLY_UNBUILT_MOST * 100};
    HTTPReplyBudget budget{LIMIT, /*queue_room=*/0};
    std::vector<HTTPReplyBudget::Charge> charges;
    // Before any reply was built, a burst waits to be built no deeper than the least share allows.
    EXPECT_EQ(AdmitUntilRefused(budget, charges), HTTP_REPLY_UNBUILT_MOST);
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Unbuilt(), HTTP_REPLY_UNBUILT_MOST);
    // One of them built large: the others are expected as large, and nothing more is admitted until what they are
    // expected to take fits; one dropped unbuilt (its client gone) gives its expected room back.
    EXPECT_TRUE(charges.front().Add(LIMIT / 8));
    EXPECT_EQ(AdmitUntilRefused(budget, charges), 0u);
    charges.erase(charges.begin() + 7, charges.end());
    EXPECT_EQ(budget.Unbuilt(), 6u);
    EXPECT_EQ(AdmitUntilRefused(budget, charges), 1u);
    // What is expected falls by a sixteenth with each smaller reply built: honest small replies are admitted in
    // number again once the large ones are gone.
    for (size_t i = 1; i < charges.size(); ++i) EXPECT_TRUE(charges[i].Add(10));
    charges.clear();
    // 800 less a sixteenth seven times is 511: requests are admitted while those waiting are expected below 6400.
    EXPECT_EQ(AdmitUntilRefused(budget, charges), 13u);
    charges.clear();
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(budget.Admit()->Add(10));
    EXPECT_EQ(AdmitUntilRefused(budget, charges), HTTP_REPLY_UNBUILT_MOST);
    charges.clear();
    EXPECT_EQ(budget.Replies(), 0u);
    EXPECT_EQ(budget.Unbuilt(), 0u);
}

TEST(HTTPReplyBudget, ARoomTakenOverHoldsTheBytesOfTheReplyItReplacedUntilItsOwnAreKnown)
{
    HTTPReplyBudget budget{1000, /*queue_room=*/0};
    std::optional<HTTPReplyBudget::Charge> holder{budget.Admit()};
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->Add(900));
    std::optional<HTTPReplyBudget::Charge> other{budget.Admit()};
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->Add(300));
    EXPECT_FALSE(budget.Admit());
    // The holder's reply dropped, its room kept for a request that arrived: it counts as the holder's bytes, not as
    // a request not yet built, and always fits once built, whatever the other charged meanwhile.
    HTTPReplyBudget::Charge kept{std::move(*holder)};
    holder.reset();
    kept.TakeOver();
    EXPECT_EQ(budget.Unbuilt(), 0u);
    EXPECT_EQ(budget.Bytes(), 1200u);
    EXPECT_FALSE(budget.Admit());
    EXPECT_TRUE(kept.Add(2000));
    EXPECT_EQ(budget.Bytes(), 2300u);
    EXPECT_EQ(budget.Replies(), 2u);
}

TEST(HTTPReplyBudget, AMovedChargeIsGivenBackOnce)
{
    HTTPReplyBudget budget{100, /*queue_room=*/0};
    std::optional<HTTPReplyBudget::Charge> charge{budget.Admit()};
    ASSERT_TRUE(charge);
    EXPECT_TRUE(charge->Add(40));
    {
        HTTPReplyBudget::Charge moved{std::move(*charge)};
        charge.reset(); // the moved-from charge holds nothing
        EXPECT_EQ(budget.Bytes(), 40u);
        EXPECT_EQ(budget.Replies(), 1u);
        std::optional<HTTPReplyBudget::Charge> other{budget.Admit()};
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->Add(70));
        moved = std::move(*other); // gives back its own charge, takes the other's
        EXPECT_EQ(budget.Bytes(), 70u);
        EXPECT_EQ(budget.Replies(), 1u);
    }
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Replies(), 0u);
}

TEST(HTTPReplyBudget, ABodySharedByManyRepliesCountsOnceAndEachReplyItsSendQueue)
{
    constexpr size_t BODY{1000};
    HTTPReplyBudget budget{10 * BODY, /*queue_room=*/0};
    const auto body{std::make_shared<const std::string>(BODY, 'x')};
    const auto other{std::make_shared<const std::string>(BODY, 'y')};
    std::vector<HTTPReplyBudget::Charge> readers;
    // A hundred readers of one body: it counts once, with what each one's send queue holds.
    for (int i = 0; i < 100; ++i) {
        std::optional<HTTPReplyBudget::Charge> charge{budget.Admit()};
        ASSERT_TRUE(charge) << i;
        ASSERT_TRUE(charge->Add(body->size(), body));
        charge->SetQueued(10);
        readers.push_back(std::move(*charge));
    }
    EXPECT_EQ(budget.Bytes(), BODY + 100 * 10);
    // Another body counts on its own; a reply's own body whole.
    std::optional<HTTPReplyBudget::Charge> second{budget.Admit()};
    ASSERT_TRUE(second && second->Add(other->size(), other));
    std::optional<HTTPReplyBudget::Charge> owned{budget.Admit()};
    ASSERT_TRUE(owned && owned->Add(500));
    EXPECT_EQ(budget.Bytes(), 2 * BODY + 100 * 10 + 500);
    // The body counts while any of its readers holds it, and goes with the last.
    readers.erase(readers.begin() + 1, readers.end());
    EXPECT_EQ(budget.Bytes(), 2 * BODY + 10 + 500);
    // Once its body left whole for the socket, a reply counts what the kernel still holds of it alone.
    readers.front().KeepQueueOnly();
    EXPECT_TRUE(readers.front().OnlyQueued());
    EXPECT_EQ(budget.Bytes(), BODY + 10 + 500);
    readers.front().SetQueued(0);
    EXPECT_EQ(budget.Bytes(), BODY + 500);
    readers.clear();
    second.reset();
    owned.reset();
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Replies(), 0u);
}

TEST(HTTPReplyBudget, ARequestServedFromABodyBuiltBeforeCountsItsQueueNotTheBodyAndAJoinerIsNeverRefused)
{
    constexpr size_t LIMIT{HTTP_REPLY_UNBUILT_MOST * HTTP_REPLY_QUEUE_EXPECTED};
    HTTPReplyBudget budget{LIMIT};
    const auto body{std::make_shared<const std::string>(LIMIT / 2, 'x')};
    std::optional<HTTPReplyBudget::Charge> first{budget.Admit()};
    ASSERT_TRUE(first && first->Add(body->size(), body));
    // Requests for that body wait for a worker counting the send queue each will fill, not what a build would take:
    // as many as those queues fit in the rest of the budget, where a single request to be built fits.
    std::vector<HTTPReplyBudget::Charge> waiting;
    EXPECT_EQ(AdmitUntilRefused(budget, waiting), 1u);
    waiting.clear();
    while (std::optional<HTTPReplyBudget::Charge> charge{budget.Admit(/*built=*/true)}) waiting.push_back(std::move(*charge));
    // The first reply counts its own queue's room beside the body.
    EXPECT_EQ(waiting.size(), (LIMIT - body->size()) / HTTP_REPLY_QUEUE_EXPECTED - 1);
    EXPECT_EQ(budget.Unbuilt(), 0u);
    // One whose body went meanwhile is built after all: the first reply of a body not counted yet adds it, and is
    // refused as any other once others spent the budget.
    HTTPReplyBudget::Charge pending{std::move(waiting.back())};
    waiting.pop_back();
    // One gone unserved (its client left) gives room back for a request to be built.
    waiting.pop_back();
    std::optional<HTTPReplyBudget::Charge> big{budget.Admit()};
    ASSERT_TRUE(big && big->Add(LIMIT));
    const auto fresh{std::make_shared<const std::string>(10, 'z')};
    EXPECT_FALSE(pending.Add(fresh->size(), fresh));
    // A reply joining a body counted adds no body, only the queue it was expected to fill, and is sent.
    for (HTTPReplyBudget::Charge& charge : waiting) EXPECT_TRUE(charge.Add(body->size(), body));
    EXPECT_EQ(budget.Bytes(), LIMIT / 2 + LIMIT + (waiting.size() + 2) * HTTP_REPLY_QUEUE_EXPECTED);
    EXPECT_FALSE(budget.Admit(/*built=*/true));
    waiting.clear();
    first.reset();
    big.reset();
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Unbuilt(), 0u);
}

TEST(HTTPReplyBudget, AReplyCountsItsQueuesRoomWhileItsBodyIsSentAndWhatTheQueueHoldsOnceTheBodyLeft)
{
    // Requests for one body are admitted on the loop, their replies joined to it by the workers, and their send
    // queues seen only once the loop sends them: a burst between those counts what its queues will take.
    constexpr size_t LIMIT{HTTP_REPLY_UNBUILT_MOST * HTTP_REPLY_QUEUE_EXPECTED};
    constexpr size_t QUEUE{HTTP_REPLY_QUEUE_EXPECTED};
    HTTPReplyBudget budget{LIMIT};
    const auto body{std::make_shared<const std::string>(LIMIT / 4, 'x')};
    std::optional<HTTPReplyBudget::Charge> first{budget.Admit()};
    ASSERT_TRUE(first && first->Add(body->size(), body));
    EXPECT_EQ(budget.Bytes(), body->size() + QUEUE);
    const size_t fit{(LIMIT - body->size()) / QUEUE - 1};
    std::vector<HTTPReplyBudget::Charge> joined;
    while (joined.size() <= 4 * fit) {
        std::optional<HTTPReplyBudget::Charge> charge{budget.Admit(/*built=*/true)};
        if (!charge) break;
        ASSERT_TRUE(charge->Add(body->size(), body));
        joined.push_back(std::move(*charge));
    }
    EXPECT_EQ(joined.size(), fit);
    const size_t full{body->size() + (fit + 1) * QUEUE};
    EXPECT_EQ(budget.Bytes(), full);
    // While its body is sent, a queue seen below its room keeps the room: one drained since its last send fills
    // again with the next, and a room given to another meanwhile would be counted twice. One seen above it counts
    // what it holds.
    HTTPReplyBudget::Charge& reader{joined.front()};
    reader.SetQueued(10);
    EXPECT_EQ(budget.Bytes(), full);
    reader.SetQueued(3 * QUEUE);
    EXPECT_EQ(budget.Bytes(), full + 2 * QUEUE);
    reader.SetQueued(0);
    EXPECT_EQ(budget.Bytes(), full);
    EXPECT_FALSE(budget.Admit(/*built=*/true));
    // Once the body left whole, nothing more is sent: what the system still holds counts as it is, and goes with it.
    reader.KeepQueueOnly();
    reader.SetQueued(10);
    EXPECT_EQ(budget.Bytes(), full - QUEUE + 10);
    reader.SetQueued(0);
    EXPECT_TRUE(reader.OnlyQueued());
    EXPECT_EQ(budget.Bytes(), full - QUEUE);
    // A room taken over by a reply joining the body counts no more than the one it replaced held, whatever its
    // queue holds at first.
    HTTPReplyBudget::Charge kept{std::move(joined.back())};
    joined.pop_back();
    kept.TakeOver();
    ASSERT_TRUE(kept.Add(body->size(), body));
    EXPECT_EQ(budget.Bytes(), full - QUEUE);
    kept.SetQueued(10);
    EXPECT_EQ(budget.Bytes(), full - QUEUE);
    // A reply sent without the bound on its socket holds its whole body as its queue's room, which the system may
    // take at once; its room goes with it when another takes it over.
    kept.HoldRoom(/*bounded=*/false);
    EXPECT_EQ(budget.Bytes(), full - 2 * QUEUE + body->size());
    kept.SetQueued(10);
    EXPECT_EQ(budget.Bytes(), full - 2 * QUEUE + body->size());
    HTTPReplyBudget::Charge next{std::move(kept)};
    next.TakeOver();
    ASSERT_TRUE(next.Add(body->size(), body));
    EXPECT_EQ(budget.Bytes(), full - QUEUE);
    joined.clear();
    first.reset();
    EXPECT_EQ(budget.Bytes(), body->size() + QUEUE);
}

TEST(HTTPCapCloseRank, ClosesRefusedThenIncompleteThenUncredentialedThenYoungThenIdleAndNeverABusyConnection)
{
    using Stage = HTTPCapState::Stage;
    // (stage, completed a request before, last request authenticated, since, accept order); listed in the order
    // they are closed in.
    const std::vector<HTTPCapState> in_order{
        {Stage::REFUSED, true, true, 1, 2},       // refused, however recent and whatever came before
        {Stage::REFUSED, false, false, 9, 7},
        {Stage::INCOMPLETE, false, false, 3, 3},  // silent since accept, or a partial head, never answered before
        {Stage::INCOMPLETE, false, false, 5, 1},  // ... its head began later, although accepted earlier
        {Stage::INCOMPLETE, true, true, 2, 0},    // a head begun after answered requests: the one begun earliest first
        {Stage::INCOMPLETE, true, false, 8, 4},
        // a request without credentials in flight, its reply leaving or its head waiting, or idle after one: the
        // one whose last progress lies longest ago first, whatever its phase and history
        {Stage::UNCREDENTIALED, false, false, 0, 12},
        {Stage::IDLE, true, false, 1, 9},         // idle after an unauthenticated request
        {Stage::UNCREDENTIALED, true, true, 4, 2},
        {Stage::IDLE, true, false, 5, 0},
        {Stage::YOUNG, false, false, 3, 3},       // accepted a moment ago, nothing read yet: the earliest first
        {Stage::YOUNG, false, false, 10, 10},
        {Stage::IDLE, true, true, 2, 8},          // idle after an authenticated one, silent longest first
        {Stage::IDLE, true, true, 6, 5},
    };
    std::vector<HTTPCapRank> ranks;
    for (const HTTPCapState& state : in_order) {
        const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(state)};
        ASSERT_TRUE(rank);
        ranks.push_back(*rank);
    }
    for (size_t i = 1; i < ranks.size(); ++i) EXPECT_LT(ranks[i - 1], ranks[i]) << i;
    // An authenticated request in flight, its reply leaving, its body or a head waiting after one: never closed.
    EXPECT_EQ(HTTPCapCloseRank({Stage::BUSY, false, false, 0, 0}), std::nullopt);
    EXPECT_EQ(HTTPCapCloseRank({Stage::BUSY, true, true, 0, 0}), std::nullopt);
}

TEST(HTTPFitToDescriptors, FewerThanSixteenFreeCloseConnectionsAndTwiceAsManyLetThemBack)
{
    struct Case {
        const char* name;
        size_t open, max, ceiling;
        int64_t free;
        size_t fit;
    };
    const std::vector<Case> cases{
        {"plenty free at the cap", 500, 1000, 1000, 10000, 1000},
        {"six free: ten fewer, so that sixteen are", 500, 1000, 1000, 6, 490},
        {"none free and few held: one is kept", 10, 1000, 1000, 0, 1},
        {"between one and two spare shares: as it is", 490, 490, 1000, 20, 490},
        {"two spare shares free: more again, one share left free", 490, 490, 1000, 32, 506},
        {"raised no further than the ceiling", 490, 490, 1000, int64_t{1} << 40, 1000},
        {"a raise never lowers", 5, 100, 1000, 40, 100},
        {"a cut never raises", 10, 3, 1000, 15, 3},
        {"a ceiling the start lowered", 100, 100, 100, 10000, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPFitToDescriptors(c.open, c.max, c.ceiling, c.free), c.fit) << c.name;
    }
}


TEST(HTTPReplyRoomCloseRank, ClientsTakingNoneGoHoweverYoungThenTheSlowestLatelyAndReadersOnlyAfterTheirHold)
{
    // (held, untaken, recent, recent span), listed in the order they are closed in.
    const std::vector<HTTPReplyHold> in_order{
        {3s, 3s, 0, 1s},              // took none for long
        {HTTP_REPLY_UNTAKEN_SPAN, HTTP_REPLY_UNTAKEN_SPAN, 0, HTTP_REPLY_UNTAKEN_SPAN}, // none at all, however young
        // Its large window took megabytes at first, and nothing since.
        {HTTP_REPLY_UNTAKEN_SPAN + 200ms, HTTP_REPLY_UNTAKEN_SPAN, 4 << 20, HTTP_REPLY_UNTAKEN_SPAN + 200ms},
        {5s, 100ms, 400, 1s},         // a reader at 400 B/s lately, once it held its reply for a while
        {2s, 200ms, 150'000, 1s},     // at 150 KB/s
        {3s, 10ms, 3 << 20, 1s},      // at 3 MB/s
    };
    std::vector<HTTPReplyRoomRank> ranks;
    for (const HTTPReplyHold& hold : in_order) {
        const std::optional<HTTPReplyRoomRank> rank{HTTPReplyRoomCloseRank(hold)};
        ASSERT_TRUE(rank) << hold.held.count();
        ranks.push_back(*rank);
    }
    for (size_t i = 1; i < ranks.size(); ++i) EXPECT_LT(ranks[i - 1], ranks[i]) << i;
    EXPECT_EQ(ranks[3].rate, 400u);

    // Spared: a client taking some of it lately while younger than the hold, whatever its window took at first, and
    // one whose reply has left for too short a while to tell.
    const std::vector<HTTPReplyHold> spared{
        {0s, 0s, 0, 0s},
        {HTTP_REPLY_UNTAKEN_SPAN - 1ms, HTTP_REPLY_UNTAKEN_SPAN - 1ms, 0, HTTP_REPLY_UNTAKEN_SPAN - 1ms},
        {1500ms, 900ms, 4 << 20, 1500ms},
        {HTTP_REPLY_HOLD_BEFORE_CLOSE - 1ms, 10ms, 100, 1s},
    };
    for (const HTTPReplyHold& hold : spared) {
        EXPECT_EQ(HTTPReplyRoomCloseRank(hold), std::nullopt) << hold.held.count() << " " << hold.untaken.count();
    }
}

/** What a watch makes of a client whose system acknowledges `first` bytes at once (what its buffer takes unread),
 *  then `step` bytes every `every` (the window it opens again as it reads; none when `step` is 0): whether the
 *  reply may be closed at any look every 10 ms of its first `over`. */
bool EverClosableWithin(uint64_t first, uint64_t step, std::chrono::milliseconds every, std::chrono::milliseconds over)
{
    const HTTPReplyWatch::Clock::time_point t0{};
    HTTPReplyWatch watch;
    watch.Begin(t0, 0);
    uint64_t acknowledged{first};
    for (auto at{10ms}; at <= over; at += 10ms) {
        if (step > 0 && at.count() % every.count() == 0) acknowledged += step;
        watch.Note(t0 + at, acknowledged);
        if (HTTPReplyRoomCloseRank(watch.Hold(t0 + at))) return true;
    }
    return false;
}

TEST(HTTPReplyWatch, AReaderIsSparedThroughItsHoldWhateverItsWindowAndOneThatStopsIsNot)
{
    const auto just_before_hold{std::chrono::duration_cast<std::chrono::milliseconds>(HTTP_REPLY_HOLD_BEFORE_CLOSE) -
                                10ms};
    struct Case {
        const char* name;
        uint64_t first;
        uint64_t step;
        std::chrono::milliseconds every;
        bool closable;
    };
    const std::vector<Case> cases{
        // 150 KB/s in the 64 KiB steps of a loopback window, behind a first fill of 4 MiB or of 128 KiB.
        {"150 KB/s through a large window", 4 << 20, 64 << 10, 430ms, false},
        {"150 KB/s through the default window", 128 << 10, 64 << 10, 430ms, false},
        {"100 KB/s", 128 << 10, 64 << 10, 650ms, false},
        {"100 KB/s in the loopback's steps", 128 << 10, 96 << 10, 960ms, false},
        {"40 KB/s through 4 KiB", 4 << 10, 4 << 10, 100ms, false},
        {"never reads, large window", 4 << 20, 0, 1ms, true},
        {"never reads, small window", 4 << 10, 0, 1ms, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EverClosableWithin(c.first, c.step, c.every, just_before_hold), c.closable) << c.name;
    }

    // One that stops: spared while it read, closable once it took none for the span, and ranked before any reader.
    const HTTPReplyWatch::Clock::time_point t0{};
    HTTPReplyWatch watch;
    watch.Begin(t0, 1000);
    watch.Note(t0 + 10ms, 1000 + (4 << 20));
    watch.Note(t0 + 400ms, 1000 + (4 << 20) + (64 << 10));
    EXPECT_FALSE(HTTPReplyRoomCloseRank(watch.Hold(t0 + 400ms + HTTP_REPLY_UNTAKEN_SPAN - 1ms)));
    watch.Note(t0 + 400ms + HTTP_REPLY_UNTAKEN_SPAN, 1000 + (4 << 20) + (64 << 10));
    const std::optional<HTTPReplyRoomRank> stopped{HTTPReplyRoomCloseRank(watch.Hold(t0 + 400ms + HTTP_REPLY_UNTAKEN_SPAN))};
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->taking, 0);
    const std::optional<HTTPReplyRoomRank> slow_reader{HTTPReplyRoomCloseRank({5s, 100ms, 100, 1s})};
    ASSERT_TRUE(slow_reader);
    EXPECT_LT(*stopped, *slow_reader);

    // After the hold, what it took lately ranks it, not what its window took at first.
    HTTPReplyWatch late;
    late.Begin(t0, 0);
    late.Note(t0 + 10ms, 4 << 20);
    for (auto at{100ms}; at <= 3s; at += 100ms) late.Note(t0 + at, (4 << 20) + static_cast<uint64_t>(at.count()) * 10);
    const std::optional<HTTPReplyRoomRank> rank{HTTPReplyRoomCloseRank(late.Hold(t0 + 3s))};
    ASSERT_TRUE(rank);
    EXPECT_EQ(rank->rate, 10'000u);
}

TEST(HTTPReplyRoomCloses, ABurstAtOnceThenAsTheRateAllowsAndNoMoreSavedUp)
{
    HTTPReplyRoomCloses closes;
    const HTTPReplyRoomCloses::Clock::time_point t0{};
    constexpr auto every{std::chrono::milliseconds{1000 / HTTP_REPLY_ROOM_CLOSES_PER_SECOND}};
    // Clients closed and reopened at once, a close each: the burst, then none.
    for (int i = 0; i < HTTP_REPLY_ROOM_CLOSE_BURST; ++i) EXPECT_TRUE(closes.Take(t0)) << i;
    EXPECT_FALSE(closes.Take(t0));
    EXPECT_FALSE(closes.Take(t0 + every - 1ms));
    // One more as each close's share of a second passed, a refusal using none of it.
    EXPECT_TRUE(closes.Take(t0 + every));
    EXPECT_FALSE(closes.Take(t0 + every));
    EXPECT_TRUE(closes.Take(t0 + 2 * every));
    // A long pause gives back the burst, not what the rate would have allowed meanwhile.
    const auto later{t0 + 10s};
    for (int i = 0; i < HTTP_REPLY_ROOM_CLOSE_BURST; ++i) EXPECT_TRUE(closes.Take(later)) << i;
    EXPECT_FALSE(closes.Take(later));
}

TEST(HTTPReplyRoomCloses, TellsWhenTheNextCloseIsLeftSoThatARequestRefusedNoneWaitsForItNotLonger)
{
    constexpr auto every{std::chrono::milliseconds{1000 / HTTP_REPLY_ROOM_CLOSES_PER_SECOND}};
    const HTTPReplyRoomCloses::Clock::time_point t0{};
    HTTPReplyRoomCloses closes;
    // Never used, or with closes left: one is had at once.
    EXPECT_EQ(closes.NextAt(t0), t0);
    ASSERT_TRUE(closes.Take(t0));
    EXPECT_EQ(closes.NextAt(t0), t0);
    for (int i = 1; i < HTTP_REPLY_ROOM_CLOSE_BURST; ++i) ASSERT_TRUE(closes.Take(t0)) << i;
    // Used up by clients that reopened at once: the next is left one close's share of a second later, and taken then.
    EXPECT_FALSE(closes.Take(t0 + every / 2));
    EXPECT_EQ(closes.NextAt(t0 + every / 2), t0 + every);
    EXPECT_FALSE(closes.Take(t0 + every - 1ms));
    EXPECT_TRUE(closes.Take(closes.NextAt(t0 + every - 1ms)));
    EXPECT_EQ(closes.NextAt(t0 + every), t0 + 2 * every);
}

TEST(HTTPReplyJudgedIn, HowLongARequestMayWaitForAYoungReplysClientToBeJudged)
{
    struct Case {
        const char* name;
        HTTPReplyHold hold;
        std::optional<std::chrono::steady_clock::duration> in;
    };
    const std::vector<Case> cases{
        {"just begun: judged once it took none for the span", {0s, 0s, 0, 0s}, HTTP_REPLY_UNTAKEN_SPAN},
        {"took some a moment ago", {1500ms, 200ms, 4096, 1500ms}, 500ms},
        {"its hold ends first", {1800ms, 0s, 4096, 1s}, 200ms},
        {"judged now", {HTTP_REPLY_UNTAKEN_SPAN, HTTP_REPLY_UNTAKEN_SPAN, 0, 1s}, std::nullopt},
        {"judged long ago", {5s, 0s, 100, 1s}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPReplyJudgedIn(c.hold), c.in) << c.name;
        // Should its client take none meanwhile, it is judged then: a wait for it is not in vain.
        if (c.in) {
            HTTPReplyHold then{c.hold};
            then.held += *c.in;
            then.untaken += *c.in;
            EXPECT_TRUE(HTTPReplyRoomCloseRank(then)) << c.name;
        }
    }
}

} // namespace httpguard_tests
