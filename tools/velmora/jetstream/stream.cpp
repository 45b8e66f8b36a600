#include "tools/velmora/jetstream/stream.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tools/velmora/jetstream/eventaddress.h"

namespace velmora::tool {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kScheme[] = "jetstream:";
constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 250;
constexpr int64_t kWriteDeadlineMs = 5000;
constexpr int64_t kPingIntervalMs = 4000;
constexpr int kMaxPingsOut = 2;
constexpr seconds kDefaultWindow(120);

int64_t inNanoseconds(seconds time) { return nanoseconds(time).count(); }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::invalid_argument badAddress(const std::string& text) {
    return std::invalid_argument(quoted(text) + " is not jetstream:nats://HOST:PORT[,HOST:PORT...]/STREAM");
}

// Letters, digits, dash and underscore: what a stream's name may hold everywhere.
bool isStreamName(const std::string& name) { return !name.empty() && subjectToken(name) == name; }

std::string statusText(natsStatus status) {
    const char* const detail = nats_GetLastError(nullptr);
    return std::string(natsStatus_GetText(status)) + (detail && *detail ? std::string(", ") + detail : "");
}

bool passes(natsStatus status, jsErrCode code) {
    if (code != 0) {
        return code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr || code == JSClusterNotAssignedErr ||
               code == JSClusterIncompleteErr || code == JSInsufficientResourcesErr || code == JSClusterNoPeersErr;
    }
    return status == NATS_TIMEOUT || status == NATS_NO_SERVER || status == NATS_CONNECTION_CLOSED ||
           status == NATS_CONNECTION_DISCONNECTED || status == NATS_IO_ERROR || status == NATS_STALE_CONNECTION ||
           status == NATS_NO_RESPONDERS;
}

std::string advice(natsStatus status, jsErrCode code, const std::string& stream) {
    if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED)
        return "; the server refuses these credentials: give nats://USER:PASSWORD@HOST or --nats-credentials FILE";
    if (code == JSNotEnabledErr || code == JSNotEnabledForAccountErr || status == NATS_NO_RESPONDERS)
        return "; JetStream is not on there: start nats-server with --jetstream, and enable it for the account";
    if (code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr)
        return "; fewer nodes with room are up than the stream has replicas: start them, or ask for fewer";
    if (code == JSStreamSubjectOverlapErr)
        return std::string("; another stream takes ") + kAllSubjects + ": use its name instead of " + stream;
    if (status == NATS_NO_SERVER) return "; is nats-server running?";
    return "";
}

std::string secondsText(seconds time) { return std::to_string(time.count()) + " s"; }

}  // namespace

StreamAddress StreamAddress::parse(const std::string& text) {
    const size_t slash = text.rfind('/');
    const size_t hosts = text.find("://");
    if (!text.starts_with(kScheme) || hosts == std::string::npos || slash < hosts + 3) throw badAddress(text);
    StreamAddress address;
    address.stream = text.substr(slash + 1);
    if (!isStreamName(address.stream)) throw badAddress(text);
    const size_t schemeBegin = sizeof kScheme - 1;
    const std::string scheme = text.substr(schemeBegin, hosts - schemeBegin);
    if (scheme != "nats" && scheme != "tls") throw badAddress(text);
    std::string list = text.substr(hosts + 3, slash - hosts - 3);
    const size_t at = list.rfind('@');
    const std::string user = at == std::string::npos ? "" : list.substr(0, at + 1);
    list.erase(0, user.size());
    const std::string prefix = scheme + "://" + user;
    for (size_t begin = 0; begin <= list.size();) {
        const size_t end = std::min(list.find(',', begin), list.size());
        if (end == begin) throw badAddress(text);
        address.servers.push_back(prefix);
        address.servers.back().append(list, begin, end - begin);
        begin = end + 1;
    }
    return address;
}

std::string StreamAddress::display() const {
    std::string text;
    for (const std::string& server : servers) {
        const size_t at = server.rfind('@');
        text += (text.empty() ? "" : ",") + (at == std::string::npos ? server : "nats://" + server.substr(at + 1));
    }
    return text + "/" + stream;
}

Stream::Stream(StreamAddress address, const std::string& name, std::chrono::milliseconds patience)
    : address_(std::move(address)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        try {
            if (!connection_) connect(name);
            findOrMake();
            return;
        } catch (const LogAway&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

void Stream::connect(const std::string& name) {
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) throw std::bad_alloc();
    const NatsOwned<natsOptions> options(raw);
    std::vector<const char*> servers;
    for (const std::string& server : address_.servers) servers.push_back(server.c_str());
    natsStatus status = natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size()));
    const auto set = [&status](natsStatus result) {
        if (status == NATS_OK) status = result;
    };
    set(natsOptions_SetName(raw, name.c_str()));
    set(natsOptions_SetTimeout(raw, kConnectTimeoutMs));
    set(natsOptions_SetMaxReconnect(raw, -1));
    set(natsOptions_SetReconnectWait(raw, kReconnectWaitMs));
    set(natsOptions_SetPingInterval(raw, kPingIntervalMs));
    set(natsOptions_SetMaxPingsOut(raw, kMaxPingsOut));
    set(natsOptions_SetWriteDeadline(raw, kWriteDeadlineMs));
    // Left to itself the client prints to the standard error.
    set(natsOptions_SetErrorHandler(
        raw, [](natsConnection*, natsSubscription*, natsStatus, void*) {}, nullptr));
    if (!address_.credentialsFile.empty())
        set(natsOptions_SetUserCredentialsFromFiles(raw, address_.credentialsFile.c_str(), nullptr));
    natsConnection* connection = nullptr;
    if (status == NATS_OK) status = natsConnection_Connect(&connection, raw);
    connection_.reset(connection);
    if (status != NATS_OK) fail("connect", status);
    jsCtx* context = nullptr;
    status = natsConnection_JetStream(&context, connection, nullptr);
    context_.reset(context);
    if (status != NATS_OK) fail("JetStream", status);
}

bool Stream::isConnected() const { return natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED; }

void Stream::findOrMake() {
    jsStreamInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_GetStreamInfo(&raw, context_.get(), name().c_str(), nullptr, &code);
    const NatsOwned<jsStreamInfo> info(raw);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return make();
    if (status != NATS_OK) fail("look at the stream", status, code);
    check(*info->Config);
    isWorkQueue_ = info->Config->Retention == js_WorkQueuePolicy;
}

void Stream::make() {
    const StreamSettings& wanted = address_.settings;
    const char* subjects[] = {kAllSubjects};
    const seconds keep = wanted.keep.value_or(seconds(0));
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name().c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = wanted.replicas.value_or(1);
    config.Duplicates = inNanoseconds(wanted.window.value_or(kDefaultWindow));
    config.Retention = keep.count() == 0 ? js_WorkQueuePolicy : js_LimitsPolicy;
    config.MaxAge = inNanoseconds(keep);
    config.MaxBytes = wanted.maxBytes.value_or(-1);
    config.Discard = js_DiscardNew;  // a full log refuses; nothing that it took is thrown away for newer events
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_AddStream(nullptr, context_.get(), &config, nullptr, &code);
    if (status == NATS_OK) {
        isWorkQueue_ = keep.count() == 0;
        return;
    }
    if (code == JSStreamNameExistErr) throw LogAway("stream " + name() + " was just made by somebody else");
    fail("make the stream", status, code);
}

void Stream::check(const jsStreamConfig& found) const {
    std::string differences;
    const auto differs = [&](bool is, const std::string& text) {
        if (is) differences += (differences.empty() ? "" : ", ") + text;
    };
    const StreamSettings& wanted = address_.settings;
    const bool takesAll = std::any_of(found.Subjects, found.Subjects + found.SubjectsLen,
                                      [](const char* subject) { return std::string(subject) == kAllSubjects; });
    differs(!takesAll, std::string("its subjects lack ") + kAllSubjects);
    differs(found.NoAck, "it acknowledges nothing");
    differs(found.Retention == js_InterestPolicy, "it drops what nobody waits for (retention interest)");
    differs(found.Discard != js_DiscardNew, "it drops old events when it is full (discard old, not new)");
    if (wanted.replicas)
        differs(found.Replicas != *wanted.replicas,
                "replicas " + std::to_string(found.Replicas) + ", not " + std::to_string(*wanted.replicas));
    if (wanted.window) {
        const seconds window(found.Duplicates / inNanoseconds(seconds(1)));
        differs(window != *wanted.window, "window " + secondsText(window) + ", not " + secondsText(*wanted.window));
    }
    if (wanted.keep) {
        const seconds keep(found.Retention == js_WorkQueuePolicy ? 0 : found.MaxAge / inNanoseconds(seconds(1)));
        differs(keep != *wanted.keep, "keeps for " + secondsText(keep) + ", not " + secondsText(*wanted.keep));
    }
    if (wanted.maxBytes)
        differs(found.MaxBytes != *wanted.maxBytes,
                "at most " + std::to_string(found.MaxBytes) + " bytes, not " + std::to_string(*wanted.maxBytes));
    if (differences.empty()) return;
    throw std::runtime_error("stream " + name() + " exists with other settings: " + differences +
                             "; edit it with the NATS tools, leave the option out, or name another stream");
}

void Stream::fail(const std::string& what, natsStatus status, jsErrCode code) const {
    const std::string text = address_.display() + ": can't " + what + ": " + statusText(status) +
                             (code == 0 ? "" : " (" + std::to_string(code) + ")") + advice(status, code, name());
    if (passes(status, code)) throw LogAway(text);
    throw std::runtime_error(text);
}

}  // namespace velmora::tool
