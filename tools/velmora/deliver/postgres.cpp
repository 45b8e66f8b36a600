#include "tools/velmora/deliver/postgres.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmora::tool {
namespace {

constexpr uint32_t kNullLength = 0xFFFFFFFF;
constexpr size_t kFlagsOffset = 4;  // behind the number of dimensions
constexpr char kJsonbVersion = 1;

// A limit of the connection's own, which the address may override.
constexpr const char* kKeywords[] = {"connect_timeout",  "keepalives_idle", "tcp_user_timeout",
                                     "application_name", "dbname",          nullptr};

// Classes of states that pass by themselves or with an administrator's help: no connection, a rollback for the sake of
// another transaction, no resources, a shutdown, trouble of the system, a configuration that is being changed.
bool isPassing(const std::string& state) {
    constexpr const char* kClasses[] = {"08", "40", "53", "55", "57", "58", "F0", "XX", "25"};
    return std::any_of(std::begin(kClasses), std::end(kClasses),
                       [&](const char* prefix) { return state.starts_with(prefix); });
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

bool PostgresError::isAboutData() const {
    // Data exception, violated constraint, a limit of the program (an index row too large, for one).
    return state_.starts_with("22") || state_.starts_with("23") || state_.starts_with("54");
}

BinaryArray::BinaryArray(Type type, size_t count) {
    putInt32(1);  // dimensions
    putInt32(0);  // holds nulls
    putInt32(type);
    putInt32(static_cast<uint32_t>(count));
    putInt32(1);  // first index
}

void BinaryArray::putInt32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_ += static_cast<char>(value >> shift);
}

void BinaryArray::addNull() {
    bytes_[kFlagsOffset + 3] = 1;
    putInt32(kNullLength);
}

void BinaryArray::addInt32(int32_t value) {
    putInt32(sizeof value);
    putInt32(static_cast<uint32_t>(value));
}

void BinaryArray::addInt64(int64_t value) {
    putInt32(sizeof value);
    putInt32(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    putInt32(static_cast<uint32_t>(value));
}

void BinaryArray::addText(std::string_view text) {
    putInt32(static_cast<uint32_t>(text.size()));
    bytes_ += text;
}

void BinaryArray::addJsonb(std::string_view text) {
    putInt32(static_cast<uint32_t>(text.size() + 1));
    bytes_ += kJsonbVersion;
    bytes_ += text;
}

Postgres::Postgres(std::string uri, std::chrono::milliseconds limit) : uri_(std::move(uri)), limit_(limit) {}

void Postgres::open() {
    if (connection_) return;
    const char* const values[] = {"5", "10", "15000", "velmora", uri_.c_str(), nullptr};
    connection_ = PQconnectdbParams(kKeywords, values, 1);
    if (!connection_) throw std::bad_alloc();
    if (PQstatus(connection_) == CONNECTION_OK) {
        PQsetnonblocking(connection_, 1);
        PQsetNoticeProcessor(
            connection_, [](void*, const char*) {}, nullptr);
        return;
    }
    const std::string text = trimmed(PQerrorMessage(connection_));
    close();
    // A server that answers, but not us, will not change its mind.
    if (PQpingParams(kKeywords, values, 1) == PQPING_OK)
        throw std::runtime_error(
            "PostgreSQL refuses the connection: " + text +
            "; check user, password and database in postgresql://USER:PASSWORD@HOST:PORT/DATABASE");
    throw TargetAway(text);
}

void Postgres::close() { PQfinish(std::exchange(connection_, nullptr)); }

void Postgres::failAway(const std::string& what) {
    const std::string text = what + (connection_ ? ": " + trimmed(PQerrorMessage(connection_)) : "");
    close();
    throw TargetAway(text);
}

void Postgres::begin() {
    open();
    deadline_ = std::chrono::steady_clock::now() + limit_;
}

void Postgres::waitFor(bool toWrite) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd descriptor{PQsocket(connection_), static_cast<short>(toWrite ? POLLIN | POLLOUT : POLLIN), 0};
    const int count = ::poll(&descriptor, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (count == 0) failAway("PostgreSQL does not answer");
    if (count < 0 && errno != EINTR) failAway("poll fails");
    if ((descriptor.revents & (POLLIN | POLLHUP | POLLERR)) && PQconsumeInput(connection_) == 0)
        failAway("the connection to PostgreSQL is lost");
}

void Postgres::flush() {
    for (;;) {
        const int left = PQflush(connection_);
        if (left == 0) return;
        if (left < 0) failAway("the connection to PostgreSQL is lost");
        waitFor(true);
    }
}

// Null at the end of a statement's results.
Postgres::Result Postgres::next() {
    while (PQisBusy(connection_)) waitFor(false);
    return Result(PQgetResult(connection_));
}

// All results up to the end of what was sent; the first failure is thrown then.
Postgres::Result Postgres::collect() {
    Result last;
    std::string text;
    std::string state;
    const bool inPipeline = PQpipelineStatus(connection_) != PQ_PIPELINE_OFF;
    for (int nulls = 0;;) {
        Result result = next();
        if (!result) {
            if (!inPipeline) break;
            if (++nulls > 1) failAway("the connection to PostgreSQL is lost");
            continue;
        }
        nulls = 0;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        if (status == PGRES_FATAL_ERROR && text.empty()) {
            const char* const code = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
            state = code ? code : "";
            text = trimmed(PQresultErrorMessage(result.get()));
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) last = std::move(result);
    }
    if (PQstatus(connection_) == CONNECTION_BAD) failAway("the connection to PostgreSQL is lost");
    if (inPipeline) PQexitPipelineMode(connection_);
    if (text.empty()) return last;
    if (!state.empty() && !isPassing(state)) throw PostgresError(text, state);
    close();
    throw TargetAway(text);
}

void Postgres::run(const std::string& statements) {
    begin();
    if (PQsendQuery(connection_, statements.c_str()) == 0) failAway("PostgreSQL takes no statement");
    flush();
    collect();
}

Postgres::Result Postgres::run(const std::string& statement, const std::vector<std::string>& texts) {
    begin();
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const std::string& text : texts) values.push_back(text.c_str());
    if (PQsendQueryParams(connection_, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) == 0)
        failAway("PostgreSQL takes no statement");
    flush();
    return collect();
}

void Postgres::send(const std::string& statement, const Arrays& arrays) {
    begin();
    std::vector<const char*> values;
    std::vector<int> lengths;
    const std::vector<int> formats(arrays.size(), 1);
    for (const BinaryArray* array : arrays) {
        values.push_back(array->bytes().data());
        lengths.push_back(static_cast<int>(array->bytes().size()));
    }
    PQenterPipelineMode(connection_);
    if (PQsendQueryParams(connection_, statement.c_str(), static_cast<int>(arrays.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0) == 0)
        failAway("PostgreSQL takes no statement");
}

void Postgres::commit() {
    if (PQpipelineSync(connection_) == 0) failAway("PostgreSQL takes no statement");
    flush();
}

Postgres::Result Postgres::results() { return collect(); }

}  // namespace velmora::tool
