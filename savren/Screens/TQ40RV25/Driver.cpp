/*
 * Builds each command as text fields and hands it to send(), which connects, repeats the frame
 * until it is acknowledged or a limit is reached, and closes. mLock lets one exchange or probe at
 * a time use the client and also guards mLastForecast; mConfigLock guards the settings and
 * mStatusLock the last probe's result. A forecast is also stored and sent again by a timer, so
 * setting or clearing one stops that timer first.
 */
#include "Screens/TQ40RV25/Driver.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "Clock.h"
#include "Number.h"
#include "Screens/TQ40RV25/CodePage.h"
#include "String.h"
#include "TimeHelpers.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

namespace {

// Used while connecting, which send and status do under mLock, so a larger value makes other
// callers wait longer for an absent screen.
constexpr int ConnectTimeoutMs = 100;
constexpr int WriteTimeoutMs = 10000;
constexpr int ReplyTimeoutMs = 500;
constexpr const char* Ack = "CMD=ACK";
// An acknowledgement is a few bytes: a reply that runs past these bounds
// without one comes from a screen that is not working.
constexpr size_t ReplyLimit = 1024;
// Needed beside the read timeout: a byte every 400 ms never reaches the 500 ms limit, yet the
// reply is given up after 2000 ms.
constexpr std::chrono::milliseconds ReplyDeadline{2000};
// All transmissions of one frame together: a screen that drips bytes without
// ever acknowledging cannot hold the screen lock (and the caller) longer.
constexpr std::chrono::milliseconds ExchangeDeadline{3000};
constexpr size_t MinimumNextStops = 3;

std::string field(const std::string& text)
{
    return Separator + text;
}

std::string spaced(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 3);
    // Unsigned, because 0xB1 as a negative char would give a negative index. Here it gives 11 and
    // 1, written as "b1 ".
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
        hex += ' ';
    }
    return hex;
}

// The single space is also the mark for "no text" that setForecast tests for and etaToStr returns.
std::string blankIfEmpty(const std::string& text)
{
    return text.empty() ? " " : text;
}

} // namespace

Driver::Driver(uint32_t retransmissionPeriod)
    : Logger("TQ40RV25::Driver"),
      mRetransmissionPeriod(retransmissionPeriod),
      mRetransmissionTimer(Timer::Periodic, &Driver::lastForecastRetransmission, this)
{
    // The clock is sent once the settings are applied (the core does it at
    // the end of its activation), never to the built-in address.
}

Driver::~Driver()
{
    // Set first, so a retransmission under way starts no further attempt while the timer is being
    // stopped.
    mStopping = true;
    mRetransmissionTimer.stop();
}

// Returns a copy, so mConfigLock is never held during an exchange with the screen.
Config Driver::settings() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig;
}

std::string Driver::conv(const std::string& text, const Config& config) const
{
    return toCodePage(text, config.ibmCcsid());
}

std::string Driver::flowCode(const Config& config)
{
    return config.textFlow() == "right" ? "R" : "L";
}

Types::ErrorCode Driver::setPlaylistId(int32_t id)
{
    // For id 7 the fields are CMD=PLAYBUSSTOPID and STOPID=7, with a separator between them;
    // send() adds another separator and the guard field.
    return send("CMD=PLAYBUSSTOPID" + field(String::format("STOPID=%d", id)));
}

Types::ErrorCode Driver::setMessage(const std::string& text1, const std::string& text2)
{
    const Config config = settings();
    return send("CMD=ONLYMESSAGE" + field("MESSAGE=" + conv(text1, config) + "|" + conv(text2, config)) +
                field("STRTYPE=" + flowCode(config)));
}

Types::ErrorCode Driver::setRoute(const std::string& text1, const std::string& text2)
{
    std::string route;
    // "A" and "B" give "A | B". If one is empty the other stands alone, without a stray bar.
    if (text1.empty())
        route = text2;
    else if (text2.empty())
        route = text1;
    else
        route = text1 + " | " + text2;
    return send("CMD=ONLYROUTE" + field("ROUTE=" + conv(route, settings())));
}

Types::ErrorCode Driver::clearRoute()
{
    return send("CMD=ONLYROUTE" + field("ROUTE="));
}

Types::ErrorCode Driver::clearMessage()
{
    return send("CMD=CLEARMESSAGE");
}

Types::ErrorCode Driver::clearForecast()
{
    // Stopped before the clear is sent, or a later retransmission would bring the forecast back.
    mRetransmissionTimer.stop();
    return send("CMD=CLEARSTOPSMESSAGE");
}

Types::ErrorCode Driver::restart()
{
    return send("CMD=RESTARTSCREEN");
}

Types::ErrorCode Driver::setTime()
{
    return send("CMD=CHDATE" + field("DATE=" + DateTime::currentDateTime().toString("%d%m%Y%H%M%S")));
}

Types::ErrorCode Driver::clear()
{
    // Three separate exchanges, each made whatever the one before returned; the result is that of
    // the last.
    clearRoute();
    clearMessage();
    mRetransmissionTimer.stop();
    return clearForecast();
}

Types::ErrorCode Driver::setForecast(const std::vector<Types::Stop>& previousStops,
                                     const std::vector<Types::Stop>& nextStops)
{
    // Stopped while the new frame is built, and started again only once it is stored. If a
    // conversion or the time zone lookup throws, the timer stays stopped.
    mRetransmissionTimer.stop();
    const Config config = settings();
    std::vector<Types::Stop> previous = previousStops;
    std::vector<Types::Stop> next = nextStops;
    if (previous.empty())
        previous.emplace_back();
    // The first stop fills NEXT and the rest fill FORWARD, so padding to three gives FORWARD at
    // least two entries.
    while (next.size() < MinimumNextStops)
        next.emplace_back();

    const auto c = [&](const std::string& text) { return conv(blankIfEmpty(text), config); };
    std::string frame = "CMD=FORECAST" + field("PREV=" + c(previous[0].lang1) + "," + c(previous[0].lang2) + "|");

    // Kept unconverted until the frame is put together, because the tests for a space and the
    // arrival text work on plain text.
    std::string first1 = blankIfEmpty(next[0].lang1);
    std::string first2 = blankIfEmpty(next[0].lang2);
    if (next[0].eta != 0) {
        const std::string eta = etaToStr(Helpers::utcToDateTime(next[0].eta));
        if (eta != " ") {
            log(Log::Debug, "Has eta: '%s'", eta.c_str());
            // A blank second name gives its place to the arrival text, as in NEXT=Harbour,5 min.
            // Otherwise that text goes out as a message, the same in both halves.
            if (first2 == " ") {
                first2 = eta;
            } else {
                const std::string text = conv("NEXT STOP: " + eta, config);
                frame += field("MESSAGE=" + text + "|" + text) + field("STRTYPE=" + flowCode(config));
            }
        }
    }
    frame += field("NEXT=" + conv(first1, config) + "," + conv(first2, config));

    frame += field("FORWARD=");
    // Starts at the second stop and ends each entry with a bar. Two stops B and C with neither
    // second name nor eta give "B, |C, |".
    for (size_t i = 1; i < next.size(); ++i) {
        std::string second = blankIfEmpty(next[i].lang2);
        if (second == " " && next[i].eta != 0)
            second = etaToStr(Helpers::utcToDateTime(next[i].eta));
        frame += c(next[i].lang1) + "," + conv(second, config) + "|";
    }

    {
        std::lock_guard lock(mLock);
        mLastForecast = frame;
    }
    // Started whatever the send below returns, so a forecast the screen missed now is tried again
    // after one period.
    mRetransmissionTimer.start(static_cast<int>(mRetransmissionPeriod));
    return send(frame);
}

Types::ErrorCode Driver::send(const std::string& command)
{
    const std::string frame = command + Separator + GuardField;
    const Config config = settings();
    // Held until the exchange ends, repeats included, because commands, the timer and the status
    // probe share mClient.
    std::lock_guard lock(mLock);
    mClient.setReadTimeout(ConnectTimeoutMs);
    mClient.setWriteTimeout(ConnectTimeoutMs);
    try {
        mClient.connect(config.address(), config.port());
    } catch (const std::exception&) {
        return Types::ConnectionTimeout;
    }
    mClient.setWriteTimeout(WriteTimeoutMs);
    mClient.setReadTimeout(ReplyTimeoutMs);

    const uint32_t attempts = config.retransmit();
    const auto deadline = std::chrono::steady_clock::now() + ExchangeDeadline;
    // Five silent attempts of 500 ms take about 2.5 s, within the 3 s allowed. The deadline is
    // checked only before an attempt, so one already begun runs to its own limit. With retransmit
    // at 0 nothing is sent and AckNotRecieved is returned.
    for (uint32_t attempt = 0; attempt < attempts && !mStopping && std::chrono::steady_clock::now() < deadline;
         ++attempt) {
        log(Log::Debug, "Transmitting %d bytes: [%s]", static_cast<int>(frame.size()), spaced(frame).c_str());
        mClient.print(frame);
        const Reply reply = awaitAck();
        if (reply == Reply::Acknowledged) {
            mClient.close();
            return Types::Success;
        }
        // Ends the exchange at once, whereas a silent screen gets the remaining attempts.
        if (reply == Reply::Overrun) {
            log(Log::Warning, "The screen's reply passed %zu bytes or %lld ms without \"%s\": taken as unreachable",
                ReplyLimit, static_cast<long long>(ReplyDeadline.count()), Ack);
            mClient.close();
            return Types::ConnectionTimeout;
        }
    }
    mClient.close();
    return Types::AckNotRecieved;
}

Driver::Reply Driver::awaitAck()
{
    const auto deadline = std::chrono::steady_clock::now() + ReplyDeadline;
    const size_t ackSize = std::char_traits<char>::length(Ack);
    std::string reply;
    // Other bytes ahead of the acknowledgement do no harm: "OK CMD=ACK" succeeds at its last byte.
    // A negative read ends the wait as Silent.
    for (int byte = mClient.read(); byte >= 0; byte = mClient.read()) {
        reply += static_cast<char>(byte);
        // Checked after every byte, so the acknowledgement can only be at the end.
        if (reply.size() >= ackSize && reply.compare(reply.size() - ackSize, ackSize, Ack) == 0)
            return Reply::Acknowledged;
        // Comes after the acknowledgement test, so one completed by byte 1024 still counts.
        if (reply.size() >= ReplyLimit || std::chrono::steady_clock::now() >= deadline)
            return Reply::Overrun;
    }
    return Reply::Silent;
}

Types::Status Driver::status()
{
    const Config config = settings();
    // While an exchange holds the screen (a silent one for seconds), the
    // last probe answers, unchanged: a status request never waits for it.
    std::unique_lock lock(mLock, std::try_to_lock);
    if (!lock) {
        std::lock_guard hold(mStatusLock);
        Types::Status last = mStatus;
        // Setting the value it already has marks the copy as unchanged, so a caller does not take
        // an old change for a new one.
        last.setActive(last.getIsActive());
        return last;
    }
    mClient.setReadTimeout(ConnectTimeoutMs);
    mClient.setWriteTimeout(ConnectTimeoutMs);
    // Being able to connect is the whole test; no frame is sent.
    bool reached = true;
    try {
        mClient.connect(config.address(), config.port());
    } catch (const std::exception&) {
        reached = false;
    }
    mClient.close();
    // Taken with mLock still held. Code that needs both must keep this order, or two threads could
    // block each other.
    std::lock_guard hold(mStatusLock);
    mStatus.setActive(reached);
    return mStatus;
}

nlohmann::json Driver::getConfig() const
{
    return settings().toJson();
}

Types::ErrorCode Driver::setConfig(const nlohmann::json& config)
{
    static const ::MQTT::Schema schema(::MQTT::under("screen", Config::rules()));
    // Checked before the lock is taken, so readers of the settings do not wait for the code page
    // trial.
    const nlohmann::json accepted = schema.accepted(config, "screen");
    std::lock_guard lock(mConfigLock);
    mConfig.fromJson(accepted);
    return Types::Success;
}

std::string Driver::timeZoneName()
{
    {
        // TZ is rewritten by DateTime::toLocal on other threads.
        std::lock_guard lock(Clock::zoneMutex());
        // Copied into the returned string under the lock, as a change of TZ may invalidate the
        // pointer.
        if (const char* tz = std::getenv("TZ"))
            return tz;
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    // A missing file leaves the name empty, which etaToStr answers with an exception.
    file >> name;
    return name;
}

std::string Driver::etaToStr(const DateTime& eta)
{
    const DateTime now = DateTime::currentDateTime();
    const std::string zone = timeZoneName();
    if (zone.empty())
        throw std::runtime_error("Could not read timezone");
    const DateTime localEta = DateTime::toLocal(eta, zone);
    const double d = DateTime::diff(localEta, now);
    // Exactly 60 s is still ignored, so the shortest remaining time shown is "1 min", from 61 s.
    if (d <= 60.0) {
        constexpr const char* shown = "%Y-%m-%d %H:%M:%S";
        Log::warning("Time diff less than 60s. (Cur: %s Eta: %s). Ignoring eta...", now.toString(shown).c_str(),
                     localEta.toString(shown).c_str());
        return " ";
    }
    if (settings().etaFormat() == "absolute")
        return eta.toString("%H:%M");
    const std::optional<int64_t> seconds = Number::truncated<int64_t>(d);
    if (!seconds)
        return " ";
    // The seconds left are read as a time of day: 3900 s is 01:05:00 and gives "1 h 5 min". Odd
    // seconds are dropped, so 299 s gives "4 min".
    const Time left = Helpers::utcToDateTime(*seconds).time();
    if (left.hour() != 0)
        return String::format("%d h %d min", left.hour(), left.minute());
    return String::format("%d min", left.minute());
}

void Driver::lastForecastRetransmission(void* driver)
{
    auto* self = static_cast<Driver*>(driver);
    self->log(Log::Debug, "Forecast retransmission started...");
    std::string frame;
    {
        // Copied out so that the lock is free again when send takes it.
        std::lock_guard lock(self->mLock);
        frame = self->mLastForecast;
    }
    // The stored frame lacks the closing separator and guard field, which send adds on each call.
    self->send(frame);
    // Sets the screen's clock again with each retransmission, for as long as a forecast is kept
    // up.
    self->setTime();
    self->log(Log::Debug, "Forecast retransmission done");
}

} // namespace ulvo::Savren::Screens::TQ40RV25
