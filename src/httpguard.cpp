#include <httpguard.h>

#include <httpguardedconnection.h>
#include <logging.h>
#include <netbase.h>
#include <textformat.h>
#include <util/descriptor_room.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/time.h>

#include <event2/event.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cassert>
#include <cstddef>

namespace {

/** The close-rank groups of connections accepted a moment ago, nothing of them read yet, and of authenticated ones
 *  whose reply is stalled (HTTPCapRank). */
constexpr int HTTP_CAP_GROUP_YOUNG{4};
constexpr int HTTP_CAP_GROUP_STALLED{6};
/** When a newcomer at the cap waits for the heads of young connections to arrive and be read, how soon it looks
 *  again should the loop not have read them by then. */
constexpr std::chrono::milliseconds HTTP_ARRIVING_RETRY{HTTP_HEAD_ARRIVAL};
/** The connections looked at in the kernel each time room is made (MakeRoom): a bounded few, whatever the cap. */
constexpr size_t HTTP_ROOM_LOOKS{8};
/**
 * Beyond those, the looks that find a head arriving (its bytes waiting unread, or not yet overdue). Such a connection
 * leaves the ranking, so in a run of accepts each is looked at once; and the run of a pass that follows a long one
 * finds the newcomers of that one, which sat in the listen queue and are not read yet, first in the order: with a
 * few looks only, it would wait for them to be read and take a newcomer or two in the pass instead of its share.
 */
constexpr size_t HTTP_ROOM_ARRIVING_LOOKS{256};
/** How often the connections are looked at again while every one has a request in progress at the cap: a reply
 *  whose client took none of it for the server timeout may be closed by then. */
constexpr std::chrono::seconds HTTP_STALL_LOOK{1};
/** How long accepting stays paused after an accept failed for want of descriptors, unless a connection closes. */
constexpr std::chrono::milliseconds HTTP_ACCEPT_PAUSE{100};

/** The calling thread's own time so far: the CPU time it ran, or where the system cannot tell it, the steady
 *  clock's (which a system either tells always or never). */
std::chrono::nanoseconds LoopThreadTime()
{
    if (const int64_t cpu{ThreadCpuTimeNanos()}; cpu > 0) return std::chrono::nanoseconds{cpu};
    return std::chrono::steady_clock::now().time_since_epoch();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return ToLowerAscii(a) == ToLowerAscii(b); }

/** Splits off the next line (without its CR LF or LF); nothing when no line end is left. */
std::optional<std::string_view> NextLine(std::string_view& text)
{
    const size_t lf{text.find('\n')};
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line{text.substr(0, lf)};
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}




} // namespace

std::optional<std::string> HTTPRequestHead::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> HTTPRequestHead::HeaderValues(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) values.push_back(value);
    }
    return values;
}

std::optional<size_t> FindHTTPHeadEnd(std::string_view text, size_t from)
{
    // A line end followed by an empty line ends the head; empty lines before the request line do not.
    size_t start{0};
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    for (size_t lf = text.find('\n', std::max(from, start)); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
        const size_t next{lf + 1};
        if (next < text.size() && text[next] == '\n') return next + 1;
        if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') return next + 2;
    }
    return std::nullopt;
}

std::optional<HTTPCapRank> HTTPCapCloseRank(const HTTPCapState& state)
{
    switch (state.stage) {
    case HTTPCapState::Stage::BUSY: return std::nullopt;
    case HTTPCapState::Stage::REFUSED: return HTTPCapRank{1, 0, 0, 0, state.order};
    case HTTPCapState::Stage::INCOMPLETE: return HTTPCapRank{2, state.completed_any ? 1 : 0, 0, state.since, state.order};
    case HTTPCapState::Stage::UNCREDENTIALED: return HTTPCapRank{3, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::YOUNG: return HTTPCapRank{HTTP_CAP_GROUP_YOUNG, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::IDLE: return HTTPCapRank{state.last_authenticated ? 5 : 3, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::STALLED: return HTTPCapRank{HTTP_CAP_GROUP_STALLED, 0, state.taken, state.since, state.order};
    }
    return std::nullopt;
}

std::optional<HTTPReplyRoomRank> HTTPReplyRoomCloseRank(const HTTPReplyHold& hold)
{
    const bool untaken{hold.held >= HTTP_REPLY_UNTAKEN_SPAN && hold.untaken >= HTTP_REPLY_UNTAKEN_SPAN};
    if (!untaken && hold.held < HTTP_REPLY_HOLD_BEFORE_CLOSE) return std::nullopt;
    const auto span{std::chrono::duration_cast<std::chrono::microseconds>(hold.recent_span)};
    const uint64_t micros{static_cast<uint64_t>(std::max<int64_t>(span.count(), 1))};
    // Far from overflowing for any reply: the product stays below 2^64 up to 18 TB taken.
    return HTTPReplyRoomRank{untaken ? 0 : 1, hold.recent * 1'000'000 / micros, -hold.held};
}

void HTTPReplyWatch::Begin(Clock::time_point now, uint64_t acknowledged)
{
    m_begun = now;
    m_grew_at = now;
    m_acknowledged = acknowledged;
    m_mark = {now, acknowledged};
    m_prev = m_mark;
}

void HTTPReplyWatch::Note(Clock::time_point now, uint64_t acknowledged)
{
    if (acknowledged > m_acknowledged) m_grew_at = now;
    m_acknowledged = std::max(acknowledged, m_acknowledged);
    if (now - m_mark.at >= HTTP_REPLY_UNTAKEN_SPAN) {
        m_prev = m_mark;
        m_mark = {now, m_acknowledged};
    }
}

HTTPReplyHold HTTPReplyWatch::Hold(Clock::time_point now) const
{
    HTTPReplyHold hold;
    hold.held = now - m_begun;
    hold.untaken = now - m_grew_at;
    hold.recent = m_acknowledged - m_prev.acknowledged;
    hold.recent_span = now - m_prev.at;
    return hold;
}

std::optional<std::chrono::steady_clock::duration> HTTPReplyJudgedIn(const HTTPReplyHold& hold)
{
    if (HTTPReplyRoomCloseRank(hold)) return std::nullopt;
    // Spared, so younger than the hold and taking: untaken stays below the span (it is at most what was held).
    return std::min<std::chrono::steady_clock::duration>(HTTP_REPLY_UNTAKEN_SPAN - std::min(hold.untaken, hold.held),
                                                         HTTP_REPLY_HOLD_BEFORE_CLOSE - hold.held);
}

HTTPReplyRoomCloses::HTTPReplyRoomCloses() = default;

bool HTTPReplyRoomCloses::Take(Clock::time_point now)
{
    if (m_at) m_left = std::min(FULL, m_left + std::max(Clock::duration{0}, now - *m_at));
    m_at = now;
    if (m_left < COST) return false;
    m_left -= COST;
    return true;
}

HTTPReplyRoomCloses::Clock::time_point HTTPReplyRoomCloses::NextAt(Clock::time_point now) const
{
    if (!m_at || m_left >= COST) return now;
    return *m_at + (COST - m_left);
}

std::optional<HTTPRequestHead> ParseHTTPRequestHead(std::string_view text)
{
    std::optional<std::string_view> line;
    do {
        line = NextLine(text);
        if (!line) return std::nullopt;
    } while (line->empty());

    HTTPRequestHead head;
    const std::vector<std::string> fields{util::SplitString(*line, " ")};
    if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) return std::nullopt;
    if (fields[2] != "HTTP/1.0" && fields[2] != "HTTP/1.1") return std::nullopt;
    head.method = fields[0];
    head.uri = fields[1];
    head.version = fields[2];
    while (true) {
        line = NextLine(text);
        if (!line) return std::nullopt;
        if (line->empty()) return head;
        if (IsBlank(line->front())) return std::nullopt;
        const size_t colon{line->find(':')};
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name{line->substr(0, colon)};
        if (std::any_of(name.begin(), name.end(), IsBlank)) return std::nullopt;
        head.headers.emplace_back(std::string{name}, std::string{TrimBlanks(line->substr(colon + 1))});
    }
}

std::string HTTPRefusalReply(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string reply{textformat::format("HTTP/1.1 %d %s\r\n", status, ReasonPhrase(status))};
    for (const auto& [name, value] : headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
}

// --- Reply budget ---------------------------------------------------------------------------------

HTTPReplyBudget::Charge& HTTPReplyBudget::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = other.m_bytes;
        m_queued = other.m_queued;
        m_shared = std::move(other.m_shared);
        m_state = other.m_state;
        m_expected = other.m_expected;
        m_body = other.m_body;
        m_room = other.m_room;
    }
    return *this;
}

void HTTPReplyBudget::Charge::DropSharedLocked()
{
    if (!m_shared) return;
    const auto it{m_budget->m_shared.find(m_shared.get())};
    assert(it != m_budget->m_shared.end() && it->second.holders > 0);
    if (--it->second.holders == 0) {
        m_budget->m_bytes -= it->second.bytes;
        m_budget->m_shared.erase(it);
    }
    m_shared.reset();
}

bool HTTPReplyBudget::Charge::Add(size_t bytes, std::shared_ptr<const void> shared)
{
    if (!m_budget) return true;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    HTTPReplyBudget& budget{*m_budget};
    // What it adds to the budget: a body another reply shares is counted already.
    const auto counted{shared ? budget.m_shared.find(shared.get()) : budget.m_shared.end()};
    const bool joins{counted != budget.m_shared.end()};
    const size_t adds{joins ? 0 : bytes};
    const State was{std::exchange(m_state, State::CHARGED)};
    // A reply served from a body built before tells nothing of what the next request's build will take.
    if (was != State::CHARGED && !joins) budget.m_largest = std::max(bytes, budget.m_largest - budget.m_largest / 16);
    switch (was) {
    case State::KEPT:
        // The room held for it becomes its own bytes, whatever the others charged meanwhile.
        budget.m_bytes -= m_bytes;
        m_bytes = 0;
        break;
    case State::UNBUILT:
        --(m_expected ? budget.m_unbuilt : budget.m_unsent_built);
        // Replies built at once were all admitted below the limit: the first to finish past it is the last sent.
        if (adds > 0 && budget.m_replies > 1 && budget.m_bytes >= budget.m_limit) return false;
        break;
    case State::CHARGED:
        break;
    }
    budget.m_bytes += adds;
    m_body = bytes;
    if (const size_t room{RoomLocked()}; m_queued < room) {
        // Its send queue is seen only once the loop sends it: until then it counts the queue it was admitted on, or
        // a burst joined meanwhile would count nothing and be admitted without end.
        budget.m_bytes += room - m_queued;
        m_queued = room;
    }
    if (!shared) {
        m_bytes += bytes;
    } else if (m_shared != shared) {
        DropSharedLocked();
        if (joins) {
            ++counted->second.holders;
        } else {
            budget.m_shared.emplace(shared.get(), SharedBody{bytes, 1});
        }
        m_shared = std::move(shared);
    }
    return true;
}

void HTTPReplyBudget::Charge::SetQueued(size_t bytes)
{
    if (!m_budget) return;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    // While the body is sent, the room its next send may fill is held, whatever the client acknowledged meanwhile.
    if (m_state != State::CHARGED || m_bytes > 0 || m_shared) bytes = std::max(bytes, RoomLocked());
    if (bytes == m_queued) return;
    m_budget->m_bytes = m_budget->m_bytes - m_queued + bytes;
    m_queued = bytes;
}

void HTTPReplyBudget::Charge::KeepQueueOnly()
{
    if (!m_budget) return;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    if (m_state == State::UNBUILT) --(m_expected ? m_budget->m_unbuilt : m_budget->m_unsent_built);
    m_state = State::CHARGED;
    m_budget->m_bytes -= m_bytes;
    m_bytes = 0;
    DropSharedLocked();
}

size_t HTTPReplyBudget::Charge::RoomLocked() const { return m_room > 0 ? m_room : m_budget->m_queue_room; }

bool HTTPReplyBudget::Charge::Pressed() const
{
    if (!m_budget) return false;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    // What the requests admitted and not yet sent will add counts too: a burst of them is charged before any of
    // their queues is seen.
    return m_budget->Committed() >= m_budget->m_limit / 2;
}

void HTTPReplyBudget::Charge::HoldRoom(bool bounded)
{
    if (!m_budget) return;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    // Unbounded only below half the budget (Pressed): the body whole beside the others stays within the budget and
    // one reply.
    m_room = bounded ? 0 : std::max(m_body, m_budget->m_queue_room);
    if (m_state == State::CHARGED && m_bytes == 0 && !m_shared) return;
    const size_t room{RoomLocked()};
    if (m_queued >= room) return;
    m_budget->m_bytes += room - m_queued;
    m_queued = room;
}

void HTTPReplyBudget::Charge::TakeOver()
{
    assert(m_state == State::CHARGED);
    if (m_budget) {
        std::lock_guard<std::mutex> lock(m_budget->m_mutex);
        DropSharedLocked();
        m_bytes += m_queued;
        m_queued = 0;
    }
    // The room of its queue was its socket's; the next reply's is its own.
    m_room = 0;
    m_body = 0;
    m_state = State::KEPT;
}

void HTTPReplyBudget::Charge::Reset()
{
    if (!m_budget) return;
    {
        std::lock_guard<std::mutex> lock(m_budget->m_mutex);
        m_budget->m_bytes -= m_bytes + m_queued;
        DropSharedLocked();
        --m_budget->m_replies;
        if (m_state == State::UNBUILT) --(m_expected ? m_budget->m_unbuilt : m_budget->m_unsent_built);
    }
    m_budget = nullptr;
    m_bytes = 0;
    m_queued = 0;
    m_state = State::UNBUILT;
    m_expected = true;
    m_body = 0;
    m_room = 0;
}

size_t HTTPReplyBudget::Expected() const { return std::max(m_largest, m_limit / HTTP_REPLY_UNBUILT_MOST); }

size_t HTTPReplyBudget::Committed() const
{
    return m_bytes + m_unbuilt * Expected() + m_unsent_built * m_queue_room;
}

bool HTTPReplyBudget::SpentLocked() const
{
    // Far from overflowing: the requests outstanding are bounded by the connections, the sizes by memory.
    return m_replies > 0 && Committed() >= m_limit;
}

std::optional<HTTPReplyBudget::Charge> HTTPReplyBudget::Admit(bool built)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (SpentLocked()) return std::nullopt;
    ++m_replies;
    ++(built ? m_unsent_built : m_unbuilt);
    return Charge{*this, !built};
}

bool HTTPReplyBudget::Spent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SpentLocked();
}

void HTTPReplyBudget::SetLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
    m_largest = 0;
}

size_t HTTPReplyBudget::Limit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

size_t HTTPReplyBudget::Bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

size_t HTTPReplyBudget::Replies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
}

size_t HTTPReplyBudget::Unbuilt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unbuilt;
}

// --- The guard ------------------------------------------------------------------------------------

HTTPConnectionGuard::HTTPConnectionGuard(event_base* base, HTTPGuardOptions options)
    : m_base{base}, m_options{std::move(options)}, m_ceiling{std::max<size_t>(m_options.max_connections, 1)},
      m_max{m_ceiling}
{
    assert(m_options.decide && m_options.set_accepting);
    m_make_room = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnMakeRoom, this);
    m_pass_end = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnPassEnd, this);
    m_rank_end = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnRankEnd, this);
    m_accept_pause_end = evtimer_new(m_base, &HTTPConnectionGuard::OnAcceptPauseEnd, this);
    m_descriptor_look = evtimer_new(m_base, &HTTPConnectionGuard::OnDescriptorLook, this);
    m_give_back = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnGiveBack, this);
    m_room_line_event = evtimer_new(m_base, &HTTPConnectionGuard::OnReplyRoomLine, this);
    assert(m_make_room && m_pass_end && m_rank_end && m_accept_pause_end && m_descriptor_look && m_give_back &&
           m_room_line_event);
}

HTTPConnectionGuard::~HTTPConnectionGuard()
{
    // An asker still waiting hears that nothing more is given (the server unregisters its giver first, once the
    // calls in progress returned: none should).
    if (m_giving) AnswerGiveBack();
    event_free(m_make_room);
    event_free(m_pass_end);
    event_free(m_rank_end);
    event_free(m_accept_pause_end);
    event_free(m_descriptor_look);
    event_free(m_give_back);
    event_free(m_room_line_event);
}

bufferevent* HTTPConnectionGuard::NewConnection()
{
    // The descriptors of the connections accepted before this one are set by now.
    SettleAccepted();
    // The ranking serves the newcomers of the run of accepts it was made for. A request taken, answered or finished
    // since (each a tick; another listener's accepts come later in the pass) may have made a connection closable that
    // it leaves out, and the newcomer would be refused the room it is owed.
    if (m_ranked && m_next_tick != m_ranked_at) m_ranked = false;
    auto* conn{new HTTPGuardedConnection(*this, Tick())};
    if (!conn->Create(m_base)) {
        LogWarning("Unable to set up an HTTP connection");
        conn->DiscardFailed();
        return nullptr;
    }
    m_connections.emplace(conn->Filter(), conn);
    m_by_age.emplace(conn->Order(), conn);
    // While it holds connections, what the rest of the node holds is counted (FitToFreeDescriptors).
    if (!evtimer_pending(m_descriptor_look, nullptr)) {
        const timeval every{HTTPTimeval(HTTP_DESCRIPTOR_LOOK)};
        evtimer_add(m_descriptor_look, &every);
    }
    m_unsettled.push_back(conn);
    ++m_counts.accepted;
    if (!m_pass_accepts_began) StartPass();
    // A later newcomer in this pass may close it.
    if (m_ranked) AddCandidate(conn, std::chrono::steady_clock::now());
    if (m_by_age.size() > m_max) MakeRoom(conn);
    m_ranked_at = m_next_tick;
    if (LoopThreadTime() - *m_pass_accepts_began >= m_options.accept_time_per_pass) {
        SetPause(PAUSE_PASS, true);
    }
    return conn->Filter();
}

void HTTPConnectionGuard::StartPass()
{
    m_pass_accepts_began = LoopThreadTime();
    // Activated now, it runs after every event the loop's wait reported for this pass: the listeners' events, seen
    // again in the next pass, come after all of those.
    event_active(m_pass_end, 0, 0);
}

void HTTPConnectionGuard::SettleAccepted()
{
    std::erase_if(m_unsettled, [](HTTPGuardedConnection* conn) { return conn->Settle(); });
}

void HTTPConnectionGuard::MakeRoom(const HTTPGuardedConnection* keep)
{
    SettleAccepted();
    const auto now{std::chrono::steady_clock::now()};
    // Only newcomers of this pass came since the connections were ranked; otherwise anything may have changed.
    if (!keep) m_ranked = false;
    // m_by_age holds the connections counted against the cap: an evicted one leaves it at once, its descriptor
    // closed, and libevent frees the rest of it later in this pass of the loop.
    Search search;
    while (m_by_age.size() > m_max) {
        search = FindVictim(keep, now);
        if (!search.victim) break;
        if (search.stalled) {
            LogCapLine("evict stalled", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections), "
                                                           "closing a connection whose client took none of its reply "
                                                           "for %d seconds",
                                                           m_max, m_options.request_timeout.count()));
            LogDebug(VNLog::HTTP, "HTTP connection limit reached, closing the connection from %s whose client took "
                                  "none of its reply for %d seconds\n",
                     search.victim->Peer().AddressPortText(), m_options.request_timeout.count());
        } else {
            LogCapLine("evict", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections), closing a "
                                                   "connection without an authenticated request in progress",
                                                   m_max));
            LogDebug(VNLog::HTTP, "HTTP connection limit reached, closing the connection from %s that has no "
                                  "authenticated request in progress\n",
                     search.victim->Peer().AddressPortText());
        }
        m_by_age.erase(search.victim->Order());
        ++m_counts.evicted;
        search.victim->Evict();
    }
    const bool over{m_by_age.size() > m_max};
    if (!over) {
        m_all_busy = false;
    } else if (keep) {
        // Nothing else can go now; the newcomer itself may be a connection that sat silent in the listen queue. It is
        // looked at once evhttp has set its descriptor, after this accept, in this pass.
        event_active(m_make_room, 0, 0);
    } else if (search.wait) {
        // A head is arriving, or is due: looked at again once it was read (FirstBytesRead) or is overdue.
        const auto delay{search.wait_until ? *search.wait_until - now : std::chrono::steady_clock::duration{HTTP_ARRIVING_RETRY}};
        const timeval tv{HTTPTimeval(std::chrono::ceil<std::chrono::microseconds>(delay))};
        evtimer_add(m_make_room, &tv);
    } else {
        // A reply whose client takes none of it may go once it stalled for the server timeout: looked at again.
        const timeval again{HTTPTimeval(HTTP_STALL_LOOK)};
        evtimer_add(m_make_room, &again);
    }
    if (over && !keep && !search.wait && !m_all_busy) {
        // Every connection has a request in progress: the next waits until one closes or finishes.
        m_all_busy = true;
        LogCapLine("pause", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections) with a request "
                                               "in progress on every connection, new connections wait until one "
                                               "closes or finishes its request",
                                               m_max));
    }
    SetPause(PAUSE_ROOM, over);
    // A newcomer's own room is made again once its descriptor is set (m_make_room): a give-back waits for that.
    GiveBackProgress(over, keep || search.wait);
}

namespace {
/** The heap order of candidates: the best placed (the smallest rank) on top. */
template <typename Candidate>
bool PlacedLater(const Candidate& a, const Candidate& b)
{
    return b.rank < a.rank;
}
} // namespace

void HTTPConnectionGuard::RankCandidates(std::chrono::steady_clock::time_point now)
{
    m_candidates.clear();
    m_candidates_arriving = false;
    m_candidates_due.reset();
    for (const auto& [order, conn] : m_by_age) {
        if (const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(conn->CapState(now))}) {
            m_candidates.push_back({*rank, order, conn});
        }
    }
    std::make_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    m_ranked = true;
    m_ranked_at = m_next_tick;
    // It ends once the callback that made it returns, within this pass: by the next, requests may have finished and
    // young connections come of age, and that pass's accepts may run before its timers.
    event_active(m_rank_end, 0, 0);
}

void HTTPConnectionGuard::AddCandidate(HTTPGuardedConnection* conn, std::chrono::steady_clock::time_point now)
{
    if (const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(conn->CapState(now))}) {
        m_candidates.push_back({*rank, conn->Order(), conn});
        std::push_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    }
}

HTTPConnectionGuard::Search HTTPConnectionGuard::FindVictim(const HTTPGuardedConnection* keep,
                                                            std::chrono::steady_clock::time_point now)
{
    if (!m_ranked) RankCandidates(now);
    Search search;
    std::optional<Candidate> kept;
    // Those whose reply is passed on later in this pass: closed now, the client would lose a reply that is ready.
    std::vector<Candidate> reply_due;
    size_t looks{0};
    size_t arriving_looks{0};
    const auto put_back{[&](const Candidate& candidate) {
        m_candidates.push_back(candidate);
        std::push_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    }};
    while (!m_candidates.empty()) {
        std::pop_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
        Candidate candidate{m_candidates.back()};
        m_candidates.pop_back();
        // Closed, or closed to make room, since it was ranked.
        if (!m_by_age.contains(candidate.order)) continue;
        if (candidate.conn == keep) {
            kept = candidate;
            continue;
        }
        if (candidate.conn->ReplyDue()) {
            reply_due.push_back(candidate);
            continue;
        }
        // As it stands now: no longer to be closed in this pass, or placed elsewhere.
        const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(candidate.conn->CapState(now))};
        if (!rank) continue;
        if (*rank != candidate.rank) {
            candidate.rank = *rank;
            put_back(candidate);
            continue;
        }
        // The oldest refused one goes first: nothing unread changes that.
        if (rank->group != 1 && candidate.conn->NeedsLook()) {
            if (looks == HTTP_ROOM_LOOKS || arriving_looks == HTTP_ROOM_ARRIVING_LOOKS) {
                // Those looked at are arriving or busy: more is known once the loop has read them.
                put_back(candidate);
                search.wait = true;
                break;
            }
            ++m_counts.socket_looks;
            std::optional<std::chrono::steady_clock::time_point> due;
            const HTTPGuardedConnection::Looked looked{candidate.conn->Look(now, due)};
            ++(looked == HTTPGuardedConnection::Looked::ARRIVING ? arriving_looks : looks);
            if (looked == HTTPGuardedConnection::Looked::BUSY) continue;
            if (looked == HTTPGuardedConnection::Looked::ARRIVING) {
                m_candidates_arriving = true;
                if (due && (!m_candidates_due || *due < *m_candidates_due)) m_candidates_due = due;
                continue;
            }
        }
        // A young or an idle authenticated one is not closed while the head of one placed before it is arriving
        // (once read, that one may turn out to be the one to go), nor while one placed before it was set aside for
        // its reply: that one goes once its reply was passed on, later in this pass.
        if ((m_candidates_arriving || !reply_due.empty()) && rank->group >= HTTP_CAP_GROUP_YOUNG) {
            put_back(candidate);
            search.wait = true;
            break;
        }
        search.victim = candidate.conn;
        search.stalled = rank->group == HTTP_CAP_GROUP_STALLED;
        break;
    }
    if (kept) put_back(*kept);
    for (const Candidate& candidate : reply_due) put_back(candidate);
    if (!search.victim) {
        // Once its reply went, a connection set aside for it may be closed (RequestDone makes room again).
        search.wait = search.wait || m_candidates_arriving || !reply_due.empty();
        search.wait_until = m_candidates_due;
    }
    return search;
}

void HTTPConnectionGuard::FirstBytesRead()
{
    if (m_by_age.size() > m_max) event_active(m_make_room, 0, 0);
}

void HTTPConnectionGuard::SetPause(Pause pause, bool on)
{
    m_pauses = on ? (m_pauses | pause) : (m_pauses & ~static_cast<unsigned>(pause));
    const bool accepting{m_pauses == 0};
    if (accepting == m_accepting) return;
    m_accepting = accepting;
    m_options.set_accepting(accepting);
}

void HTTPConnectionGuard::OnMakeRoom(int, short, void* arg) { static_cast<HTTPConnectionGuard*>(arg)->MakeRoom(nullptr); }

void HTTPConnectionGuard::OnPassEnd(int, short, void* arg)
{
    auto* self{static_cast<HTTPConnectionGuard*>(arg)};
    self->m_pass_accepts_began.reset();
    self->SetPause(PAUSE_PASS, false);
}

void HTTPConnectionGuard::OnRankEnd(int, short, void* arg)
{
    auto* self{static_cast<HTTPConnectionGuard*>(arg)};
    self->m_ranked = false;
    self->m_candidates.clear();
}

void HTTPConnectionGuard::OnAcceptPauseEnd(int, short, void* arg)
{
    static_cast<HTTPConnectionGuard*>(arg)->SetPause(PAUSE_DESCRIPTORS, false);
}

void HTTPConnectionGuard::LimitConnections(size_t limit)
{
    m_ceiling = std::max<size_t>(std::min(m_ceiling, limit), 1);
    SetMax(m_max);
}

void HTTPConnectionGuard::SetMax(size_t limit)
{
    m_max = std::clamp<size_t>(limit, 1, m_ceiling);
    if (m_by_age.size() > m_max) {
        MakeRoom(nullptr);
    } else {
        SetPause(PAUSE_ROOM, false);
        m_all_busy = false;
    }
}

void HTTPConnectionGuard::OnDescriptorLook(int, short, void* arg)
{
    static_cast<HTTPConnectionGuard*>(arg)->FitToFreeDescriptors();
}

size_t HTTPFitToDescriptors(size_t open, size_t max, size_t ceiling, int64_t free)
{
    ceiling = std::max<size_t>(ceiling, 1);
    max = std::clamp<size_t>(max, 1, ceiling);
    constexpr int64_t spared{static_cast<int64_t>(HTTP_DESCRIPTORS_SPARED)};
    // Beyond the ceiling nothing more is held, however many are free: the figures stay far from the 64-bit limits.
    const int64_t held{static_cast<int64_t>(std::min(open, ceiling))};
    free = std::clamp<int64_t>(free, 0, static_cast<int64_t>(ceiling) + 2 * spared);
    if (free < spared) return static_cast<size_t>(std::clamp<int64_t>(held + free - spared, 1, static_cast<int64_t>(max)));
    if (free >= 2 * spared && max < ceiling) {
        return static_cast<size_t>(std::clamp<int64_t>(held + free - spared, static_cast<int64_t>(max),
                                                       static_cast<int64_t>(ceiling)));
    }
    return max;
}

void HTTPConnectionGuard::FitToFreeDescriptors()
{
    std::optional<int64_t> free{m_options.free_descriptors ? m_options.free_descriptors() : FreeFileDescriptorCount()};
    // What was promised to files about to be opened (a room given back for a wallet) is not the server's to take.
    if (free) *free -= util::PromisedDescriptors();
    if (free) {
        const size_t before{m_max};
        const size_t fit{HTTPFitToDescriptors(m_by_age.size(), m_max, m_ceiling, *free)};
        if (fit != m_max) SetMax(fit);
        if (m_max > before) {
            LogCapLine("descriptors freed", textformat::format("File descriptors were freed: the HTTP server keeps at "
                                                               "most %u connections from now on", m_max));
        } else if (m_max < before) {
            LogCapLine("descriptors short",
                       textformat::format("Only %d file descriptors are free, fewer than the %u kept for the node's "
                                          "own files: the HTTP server keeps at most %u connections from now on",
                                          *free, HTTP_DESCRIPTORS_SPARED, m_max));
        }
    }
    if (DescriptorsCounted()) {
        const timeval every{HTTPTimeval(HTTP_DESCRIPTOR_LOOK)};
        evtimer_add(m_descriptor_look, &every);
    }
}

size_t HTTPConnectionGuard::GiveBack(size_t count, bool keep_floor, std::optional<std::chrono::milliseconds> wait)
{
    std::lock_guard<std::mutex> calls{m_give_calls};
    std::unique_lock<std::mutex> lock{m_give_mutex};
    const uint64_t number{m_give_request.number + 1};
    m_give_request = GiveRequest{number, count, keep_floor};
    event_active(m_give_back, 0, 0);
    const auto answered{[&] { return m_give_answered >= number; }};
    // However late the loop gets to it: the connections it closes then still make the asker's room.
    if (!wait) {
        m_give_cv.wait(lock, answered);
    } else if (!m_give_cv.wait_for(lock, *wait, answered)) {
        // Withdrawn: a loop that gets to it later closes nothing for an asker that is gone.
        m_give_request.count = 0;
        return 0;
    }
    return m_given;
}

void HTTPConnectionGuard::OnGiveBack(int, short, void* arg)
{
    auto* self{static_cast<HTTPConnectionGuard*>(arg)};
    GiveRequest request;
    {
        std::lock_guard<std::mutex> lock{self->m_give_mutex};
        request = self->m_give_request;
        // Answered already (a request activated twice).
        if (self->m_give_answered >= request.number) return;
    }
    self->GiveBackNow(request.number, request.count, request.keep_floor);
}

void HTTPConnectionGuard::GiveBackNow(uint64_t number, size_t count, bool keep_floor)
{
    // One whose asker stopped waiting is replaced by the next.
    if (m_giving) AnswerGiveBack();
    const size_t held{m_by_age.size()};
    m_giving = Giving{number, held, std::chrono::steady_clock::now()};
    const size_t floor{keep_floor ? std::max<size_t>(m_options.min_connections, 1) : 1};
    if (count == 0 || held <= floor) {
        AnswerGiveBack();
        return;
    }
    // At its most the server holds a newcomer beyond its cap, which an attacker reopening what is closed brings at
    // once: the cap goes one lower, so that what was given back stays given.
    const size_t keep{held - std::min(held, count)};
    // MakeRoom answers once the room is made; closes it leaves for later (a head arriving) answer from the MakeRoom
    // that makes them.
    SetMax(std::min(m_max, std::max(keep - std::min<size_t>(keep, 1), floor)));
    if (m_giving && m_by_age.size() <= m_max) AnswerGiveBack();
}

void HTTPConnectionGuard::GiveBackProgress(bool over, bool waits)
{
    if (!m_giving) return;
    if (over && waits && std::chrono::steady_clock::now() - m_giving->since < HTTP_GIVE_BACK_MOST) return;
    AnswerGiveBack();
}

void HTTPConnectionGuard::AnswerGiveBack()
{
    assert(m_giving);
    const size_t given{m_giving->held - std::min(m_giving->held, m_by_age.size())};
    const uint64_t number{m_giving->number};
    m_giving.reset();
    if (given > 0) {
        LogCapLine("give back", textformat::format("The node's own files needed file descriptors: the HTTP server "
                                                   "closed %u connections, and keeps at most %u from now on",
                                                   given, m_max));
    }
    {
        std::lock_guard<std::mutex> lock{m_give_mutex};
        m_give_answered = std::max(m_give_answered, number);
        m_given = given;
    }
    m_give_cv.notify_all();
}

void HTTPConnectionGuard::AcceptFailed(int error)
{
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
        // The one connection that failed; the next accept is tried at once.
        LogCapLine("accept " + std::to_string(error),
                   textformat::format("Error from accept() call: %s", SocketErrorString(error)));
        return;
    }
    ++m_counts.accept_failures;
    std::string limit;
    if (error == EMFILE) {
        rlimit fds{};
        if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
            limit = textformat::format("; this process may open %u file descriptors", static_cast<uint64_t>(fds.rlim_cur));
        }
    } else if (error == ENFILE) {
        limit = "; the system's limit of open files (fs.file-max) is reached";
    }
    const size_t held{m_by_age.size()};
    if ((error == EMFILE || error == ENFILE) && held > 0) {
        // The rest of the node holds more descriptors than when the server started (wallets loaded, peers, block
        // files), or the limit was lowered since. Waiting for one to be freed would leave every newcomer in the queue
        // for as long as whoever holds the connections likes, and the node's own next file would fail as well.
        const size_t before{m_max};
        SetMax(std::min(m_max, held > HTTP_DESCRIPTORS_SPARED ? held - HTTP_DESCRIPTORS_SPARED : 1));
        if (m_by_age.size() < held || m_max < before) {
            // Closed, their descriptors given back, or to be closed once the heads they wait for are read or overdue
            // (accepting pauses until then): the newcomer is taken once room is made.
            LogCapLine("accept", textformat::format("The HTTP server could not accept a connection: %s%s; it keeps "
                                                    "at most %u connections from now on",
                                                    SocketErrorString(error), limit, m_max));
            return;
        }
    }
    SetPause(PAUSE_DESCRIPTORS, true);
    const timeval tv{HTTPTimeval(HTTP_ACCEPT_PAUSE)};
    evtimer_add(m_accept_pause_end, &tv);
    const bool memory{error == ENOBUFS || error == ENOMEM};
    LogCapLine("accept", textformat::format("The HTTP server could not accept a connection: %s%s; new connections wait %s",
                                            SocketErrorString(error), limit,
                                            memory ? "a moment" : "until a descriptor is freed"));
}

void HTTPConnectionGuard::LogCapLine(const std::string& key, const std::string& text)
{
    const std::optional<uint64_t> held_back{m_cap_log.Admit(key)};
    if (!held_back) return;
    if (*held_back == 0) {
        LogWarning("%s", text);
    } else {
        LogWarning("%s (reached %u more times since the last such line)", text, *held_back);
    }
}

void HTTPConnectionGuard::RequestDone(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    if (it == m_connections.end()) return;
    it->second->RequestDone();
    // Over the cap (a newcomer was let in while every connection had a request in progress), a connection without a
    // request in progress may make room now: closed in the loop's next pass, since closing it here could free it
    // inside evhttp's own callback. Accepting resumes once the cap holds.
    if (m_by_age.size() > m_max) event_active(m_make_room, 0, 0);
}

std::shared_ptr<util::Cancellation> HTTPConnectionGuard::RequestStarted(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    return it == m_connections.end() ? nullptr : it->second->RequestStarted();
}

std::pair<int, std::string> HTTPConnectionGuard::LoopAnswer(bufferevent* bev) const
{
    const auto it{m_connections.find(bev)};
    return it == m_connections.end() ? std::pair<int, std::string>{} : it->second->LoopAnswer();
}

void HTTPConnectionGuard::ChargeReply(bufferevent* bev, HTTPReplyBudget::Charge charge)
{
    const auto it{m_connections.find(bev)};
    if (it != m_connections.end()) it->second->ChargeReply(std::move(charge));
}

std::optional<HTTPReplyBudget::Charge> HTTPConnectionGuard::TakeReplyRoom(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    return FindReplyRoom(it == m_connections.end() ? nullptr : it->second, std::chrono::steady_clock::now()).charge;
}

HTTPConnectionGuard::ReplyRoom HTTPConnectionGuard::FindReplyRoom(const HTTPGuardedConnection* requester,
                                                                  std::chrono::steady_clock::time_point now,
                                                                  bool limited)
{
    ReplyRoom found;
    // Ranked by what each client took as of the last look at its reply, which its sends make whenever the kernel
    // takes more and its retries every HTTP_SEND_RETRY while some waits: no system call per holder. The one chosen
    // is looked at again before it is closed, so that a reader is never closed for what it took since.
    struct Held {
        HTTPReplyRoomRank rank;
        HTTPGuardedConnection* conn;
        bool looked; //!< its rank is as of a look made now
    };
    std::vector<Held> ranked;
    // Of those spared now, the first whose client's rate is judged: a close may be had then.
    const auto judged{[&](const HTTPReplyHold& hold) {
        if (const auto in{HTTPReplyJudgedIn(hold)}) found.soon = std::min(found.soon.value_or(now + *in), now + *in);
    }};
    for (HTTPGuardedConnection* conn : m_reply_holders) {
        if (conn == requester || !conn->HoldsReply()) continue;
        const HTTPReplyHold hold{conn->ReplyHold(now)};
        if (const std::optional<HTTPReplyRoomRank> rank{HTTPReplyRoomCloseRank(hold)}) {
            ranked.push_back({*rank, conn, false});
        } else {
            judged(hold);
        }
    }
    const auto later{[](const Held& a, const Held& b) { return b.rank < a.rank; }};
    std::make_heap(ranked.begin(), ranked.end(), later);
    HTTPGuardedConnection* victim{nullptr};
    HTTPReplyRoomRank rank{};
    while (!ranked.empty()) {
        std::pop_heap(ranked.begin(), ranked.end(), later);
        Held best{ranked.back()};
        ranked.pop_back();
        if (best.looked) {
            victim = best.conn;
            rank = best.rank;
            break;
        }
        best.conn->LookAtReply(now);
        // Its kernel's queue emptied since, and with it the last of its charge.
        if (!best.conn->HoldsReply()) continue;
        const std::optional<HTTPReplyRoomRank> now_ranked{HTTPReplyRoomCloseRank(best.conn->ReplyHold(now))};
        // Spared now, or placed elsewhere: it goes only once no other is placed before it.
        if (!now_ranked) continue;
        ranked.push_back({*now_ranked, best.conn, true});
        std::push_heap(ranked.begin(), ranked.end(), later);
    }
    if (!victim) return found;
    if (limited && !m_room_closes.Take(now)) {
        found.soon = m_room_closes.NextAt(now);
        return found;
    }
    LogDebug(VNLog::HTTP, "HTTP replies waiting for their clients reached their bound, closing the connection from %s "
                          "whose client took %s, %u bytes a second lately\n",
             victim->Peer().AddressPortText(), rank.taking ? "some of its reply" : "none of its reply for a second",
             rank.rate);
    // It leaves the cap's count at once, as a connection closed to make room does.
    if (m_by_age.erase(victim->Order()) > 0) Tick();
    ++m_counts.reply_evictions;
    HTTPReplyBudget::Charge charge{victim->GiveUpReply()};
    charge.TakeOver();
    SetPause(PAUSE_ROOM, m_by_age.size() > m_max);
    found.charge.emplace(std::move(charge));
    found.soon.reset();
    return found;
}

void HTTPConnectionGuard::WaitForReplyRoom(bufferevent* bev, HTTPReplyBudget& budget,
                                           std::unique_ptr<HTTPReplyRoomWaiter> waiter, bool built)
{
    const auto it{m_connections.find(bev)};
    HTTPGuardedConnection* conn{it == m_connections.end() ? nullptr : it->second};
    const auto now{std::chrono::steady_clock::now()};
    const auto waits_built{[](const ReplyRoomWait& wait) { return wait.built; }};
    if (built && conn && !m_room_line.empty() && std::none_of(m_room_line.begin(), m_room_line.end(), waits_built)) {
        // What it adds is its send queue: it need not wait behind requests that wait for room to build theirs. It
        // takes no close from one that waits to be sent from a built body as well, and asked before it.
        std::optional<HTTPReplyBudget::Charge> room{budget.Admit(/*built=*/true)};
        if (!room) room = FindReplyRoom(conn, now, /*limited=*/false).charge;
        if (room) return waiter->Served(std::move(room));
    }
    const std::optional<uint32_t> window{conn ? conn->ReceiveWindow() : std::nullopt};
    m_room_line.push_back({conn, &budget, std::move(waiter), now + HTTP_REPLY_ROOM_WAIT,
                           window && *window >= HTTP_REPLY_ROOM_WAIT_WINDOW, built});
    ServeReplyRoomLine();
}

void HTTPConnectionGuard::ServeReplyRoomLine()
{
    const auto now{std::chrono::steady_clock::now()};
    while (!m_room_line.empty()) {
        ReplyRoomWait& first{m_room_line.front()};
        ReplyRoom room;
        // One closed to make room (or gone) is served nothing, and costs no other its reply.
        if (first.conn && !first.conn->Evicted()) {
            room.charge = first.budget->Admit(first.built);
            if (!room.charge) room = FindReplyRoom(first.conn, now, /*limited=*/!first.built);
        }
        if (!room.charge && first.may_wait && room.soon && *room.soon <= first.until) {
            // The others wait behind it: a close had meanwhile is its own.
            const timeval in{HTTPTimeval(std::chrono::duration_cast<std::chrono::microseconds>(*room.soon - now))};
            evtimer_add(m_room_line_event, &in);
            return;
        }
        std::unique_ptr<HTTPReplyRoomWaiter> waiter{std::move(first.waiter)};
        m_room_line.pop_front();
        waiter->Served(std::move(room.charge));
    }
    evtimer_del(m_room_line_event);
}

void HTTPConnectionGuard::ReplyRoomChanged()
{
    if (m_room_line.empty()) return;
    const timeval now{0, 0};
    evtimer_add(m_room_line_event, &now);
}

void HTTPConnectionGuard::OnReplyRoomLine(int, short, void* arg)
{
    static_cast<HTTPConnectionGuard*>(arg)->ServeReplyRoomLine();
}

void HTTPConnectionGuard::EndReplyRoomWaits()
{
    evtimer_del(m_room_line_event);
    while (!m_room_line.empty()) {
        std::unique_ptr<HTTPReplyRoomWaiter> waiter{std::move(m_room_line.front().waiter)};
        m_room_line.pop_front();
        waiter->Served(std::nullopt);
    }
}

void HTTPConnectionGuard::Closed(HTTPGuardedConnection* conn)
{
    // A failed set-up was never counted.
    if (m_connections.erase(conn->Filter()) == 0) return;
    if (!conn->Evicted()) m_by_age.erase(conn->Order());
    std::erase(m_unsettled, conn);
    // A request of it waiting for room is served nothing, in its turn.
    for (ReplyRoomWait& wait : m_room_line) {
        if (wait.conn == conn) {
            wait.conn = nullptr;
            ReplyRoomChanged();
        }
    }
    // Its descriptor is closed as libevent frees it: one an accept lacked may be had again.
    SetPause(PAUSE_DESCRIPTORS, false);
    SetPause(PAUSE_ROOM, m_by_age.size() > m_max);
    if (m_by_age.size() <= m_max) m_all_busy = false;
    if (!DescriptorsCounted()) evtimer_del(m_descriptor_look);
}
