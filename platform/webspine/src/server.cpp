#include "server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <gnutls/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "basic_credentials.h"
#include "header_names.h"
#include "request.h"
#include "stack.h"

namespace webspine {
namespace {

constexpr char kCookieName[] = "WSSESSION";
constexpr size_t kMaxPemFile = 1 << 20;
// The protection space a 401 names ("WWW-Authenticate: Basic realm=...").
constexpr char kRealm[] = "Arbolith";
// Connections a listener takes beyond its limit while the watch closes the
// ones they displace.
constexpr unsigned kNewcomerRoom = 16;

// The threads that read and answer a listener's connections: two per core
// the process may run on, at least eight and at most sixteen. A thread
// answers its connections one after another, so busy clients that share one
// wait for each other; with more threads than cores, clients given out in
// turn share one only when there are many, and an idle thread costs nothing
// but its stack.
unsigned ListenerThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&set))
                             : std::thread::hardware_concurrency();
  return std::clamp(2 * cores, 8u, 16u);
}

// The connections a listener holds, and those it takes beyond them while
// the watch closes the ones they displace.
struct ConnectionRoom {
  unsigned most_open;
  unsigned newcomers;
};

// A listener's room: `wanted` connections and kNewcomerRoom per thread
// beyond them, but never more than its half of three quarters of the
// process's descriptor limit (the rest is the directory's files, the
// modules' and the stack's own): a room the descriptors cannot hold would
// run out of them before the watch displaces anyone, and then nobody gets
// in.
ConnectionRoom SizeConnectionRoom(unsigned wanted, unsigned threads) {
  ConnectionRoom room{wanted, kNewcomerRoom * threads};
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return room;
  const rlim_t fits = limit.rlim_cur / 4 * 3 / 2;  // per listener
  if (fits >= rlim_t(room.most_open) + room.newcomers) return room;
  room.newcomers = std::min<unsigned>(room.newcomers, unsigned(fits / 4));
  room.most_open = std::clamp(unsigned(fits) - room.newcomers, 8u, wanted);
  return room;
}

// The request a handler runs for on this thread, for WS_MayWait.
struct Handling {
  HTRequest* request;
  MHD_Connection* connection;
  bool on_listener;  // on the listener's own thread, where nothing may wait
};
thread_local const Handling* t_handling = nullptr;

struct HandlingScope {
  explicit HandlingScope(const Handling* handling) { t_handling = handling; }
  ~HandlingScope() { t_handling = nullptr; }
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;
};

// Forgets the response a handler built, for the run that replaces it.
void ForgetResponse(HTRequest* r) {
  r->Settle(false);
  r->status = 0;
  r->response_headers.clear();
  r->server_id.clear();
  r->length_set = false;
  r->length = 0;
  r->response_body.clear();
  r->complete = false;
  r->body_read = 0;
  r->no_handler = false;
  r->handler_failed = false;
  r->handled = false;
}

MHD_Result RespondEmpty(MHD_Connection* connection, unsigned status, bool close = false) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// The connection's client address, kept as it is (written out only when a
// log needs it); family 0 when the library tells none.
void KeepClientAddress(MHD_Connection* connection, sockaddr_storage* out) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return;
  const sa_family_t family = info->client_addr->sa_family;
  if (family == AF_INET) memcpy(out, info->client_addr, sizeof(sockaddr_in));
  else if (family == AF_INET6) memcpy(out, info->client_addr, sizeof(sockaddr_in6));
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* r = static_cast<HTRequest*>(cls);
  const std::string_view name = CanonicalHeaderName(key);
  const char* shown = value != nullptr ? value : "";
  if (name == "Authorization") {
    r->has_authorization = true;
    r->headers.emplace_back(std::string(name), std::string(AuthorizationScheme(shown)));
  } else {
    r->headers.emplace_back(std::string(name), shown);
  }
  return MHD_YES;
}

// The request's Basic credentials (nothing when the header is of another
// scheme or unreadable). Decoded here rather than by the HTTP library, which
// cuts them at a NUL: every byte must reach the check.
void ReadBasicCredentials(MHD_Connection* connection, HTRequest* r) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (header != nullptr) DecodeBasicCredentials(header, &r->user_name, &r->password);
}

// Reads a PEM file of bounded size. False when it cannot be read.
bool ReadPem(const char* path, std::string* out) {
  if (path == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return !out->empty() && out->size() <= kMaxPemFile;
}

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Each part is read on its own first: the pair check alone leaks inside the
// TLS library when handed something that is not a certificate.
bool UsableKeyPair(const std::string& cert, const std::string& key) {
  gnutls_datum_t c = Datum(cert), k = Datum(key);
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  if (gnutls_x509_crt_list_import2(&list, &count, &c, GNUTLS_X509_FMT_PEM, 0) < 0) return false;
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  gnutls_x509_privkey_t private_key;
  if (gnutls_x509_privkey_init(&private_key) < 0) return false;
  const bool key_ok =
      gnutls_x509_privkey_import2(private_key, &k, GNUTLS_X509_FMT_PEM, nullptr, 0) >= 0;
  gnutls_x509_privkey_deinit(private_key);
  if (count == 0 || !key_ok) return false;
  gnutls_certificate_credentials_t credentials;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return false;
  const bool ok = gnutls_certificate_set_x509_key_mem(credentials, &c, &k, GNUTLS_X509_FMT_PEM) >= 0;
  gnutls_certificate_free_credentials(credentials);
  return ok;
}

}  // namespace

// ---- Listener ----------------------------------------------------------------

int Listener::Start(const sockaddr_in& address, const WsConfig& config, const std::string& cert,
                    const std::string& key) {
  // A few threads poll the connections, each its own; poll rather than
  // epoll, whose edge-triggered use in the library misses a client's end of
  // stream that comes with its last bytes.
  // The listener accepts its clients itself and hands each to the pool,
  // which gives them to its threads in turn (acceptor.h).
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET;
  MHD_OptionItem tls[3] = {{MHD_OPTION_END, 0, nullptr}};
  if (secure_) {
    flags |= MHD_USE_TLS;
    tls[0] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.c_str())};
    tls[1] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert.c_str())};
    tls[2] = {MHD_OPTION_END, 0, nullptr};
  }
  const unsigned threads = ListenerThreads();
  const ConnectionRoom room =
      SizeConnectionRoom(config.max_connections ? config.max_connections : 256u, threads);
  const unsigned most_open = room.most_open;
  const unsigned idle_s = config.connection_timeout_s ? config.connection_timeout_s : 60u;
  const unsigned deadline_s = config.request_deadline_s ? config.request_deadline_s : 30u;
  // Half the connections at most wait (long polls) or read slowly at once.
  watch_.Start(std::chrono::seconds(idle_s), std::chrono::seconds(deadline_s), most_open,
               std::max(1u, most_open / 2), most_open + room.newcomers);
  if (!acceptor_.Bind(address)) {
    watch_.Stop();
    return HT_ERR_START;
  }
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Listener::OnAccess, this,
      MHD_OPTION_URI_LOG_CALLBACK, &Listener::OnUri, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Listener::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Listener::OnConnection, this,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      // The watch admits no more than the room and its newcomers (Admit):
      // the library's own limit, which it divides among the threads, is
      // never met (at it, the library's threads lock themselves up).
      MHD_OPTION_CONNECTION_LIMIT, 2 * (most_open + room.newcomers) + threads,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_s,
      MHD_OPTION_ARRAY, tls, MHD_OPTION_END);
  MHD_Daemon* daemon = daemon_;
  // A client beyond the room is closed at once.
  ConnectionWatch* watch = &watch_;
  if (daemon_ == nullptr ||
      !acceptor_.Start([daemon, watch](int fd, const sockaddr* address, socklen_t length) {
        if (!watch->Admit()) {
          close(fd);
          return;
        }
        // The library closes a client it refuses.
        if (MHD_add_connection(daemon, fd, address, length) != MHD_YES) watch->NotAdmitted();
      })) {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    acceptor_.Close();
    watch_.Stop();
    return HT_ERR_START;
  }
  port_ = acceptor_.port();
  return HT_OK;
}

void Listener::Quiesce() { acceptor_.Quiesce(); }

void Listener::Stop() {
  acceptor_.Quiesce();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  watch_.Stop();
  acceptor_.Close();
  port_ = 0;
}

void* Listener::OnUri(void* cls, const char* uri, MHD_Connection* connection) {
  auto* self = static_cast<Listener*>(cls);
  self->watch_.RequestBegins(connection);
  auto* r = new (std::nothrow) HTRequest;
  if (r == nullptr) return nullptr;
  r->secure = self->secure_;
  r->encoded_uri = uri != nullptr ? uri : "";
  self->server_->RequestBegins();
  return r;
}

void Listener::OnCompleted(void* cls, MHD_Connection* connection, void** request_slot,
                           MHD_RequestTerminationCode code) {
  static_cast<Listener*>(cls)->watch_.ResponseSent(connection);
  auto* r = static_cast<HTRequest*>(*request_slot);
  if (r == nullptr) return;
  // The library reports success once the response's last byte is written.
  r->Settle(code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
  delete r;
  *request_slot = nullptr;
  static_cast<Listener*>(cls)->server_->RequestEnds();
}

void Listener::OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Listener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    *socket_context = nullptr;
    self->watch_.Closed(connection);
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) *socket_context = self->watch_.Opened(connection, info->connect_fd);
}

MHD_Result Listener::OnAccess(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload,
                              size_t* upload_size, void** request_slot) {
  auto* self = static_cast<Listener*>(cls);
  auto* r = static_cast<HTRequest*>(*request_slot);
  if (r == nullptr) return MHD_NO;  // no memory for the request: drop the connection
  if (!r->started) return self->Begin(r, connection, url, method, version);
  if (*upload_size != 0) {
    const size_t cap = self->server_->max_body();
    if (r->answered_early || r->body_too_large || r->refusal != 0) {
      *upload_size = 0;  // discard what follows a refusal
    } else if (*upload_size > cap - r->body.size()) {
      r->body_too_large = true;
      std::string().swap(r->body);
      if (RespondEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE) == MHD_YES) r->answered_early = true;
      *upload_size = 0;
    } else {
      r->body.append(upload, *upload_size);
      *upload_size = 0;
    }
    return MHD_YES;
  }
  if (r->answered_early) return MHD_YES;
  if (r->refusal != 0) return RespondEmpty(connection, r->refusal);
  if (r->body_too_large) return RespondEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE);
  if (!r->dispatched) return self->Serve(r, connection);
  return self->Answer(r, connection);
}

MHD_Result Listener::Begin(HTRequest* r, MHD_Connection* connection, const char* url,
                           const char* method, const char* version) {
  r->started = true;
  r->path = url != nullptr ? url : "";
  r->method = MethodNumber(method);
  r->version = VersionNumber(version);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, r);
  KeepClientAddress(connection, &r->client_address);
  // Credentials are read only over HTTPS (plain HTTP refuses them below).
  if (secure_ && r->has_authorization) ReadBasicCredentials(connection, r);
  const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookieName);
  if (cookie != nullptr) r->session_token = cookie;

  unsigned long long announced = 0;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  if (length != nullptr) {
    char* end = nullptr;
    announced = strtoull(length, &end, 10);
    if (end == length) announced = 0;
  }
  const bool chunked =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
  const bool body_follows = announced > 0 || chunked;
  // A refusal goes out at once when a body follows, so that the body is not
  // read (the connection then closes); without a body it goes out at the end
  // of the request and the connection stays open.
  const auto refuse = [&](unsigned status) {
    if (!body_follows) {
      r->refusal = status;
      return MHD_YES;
    }
    r->answered_early = true;
    return RespondEmpty(connection, status);
  };
  if (server_->stopping()) {
    r->answered_early = true;
    return RespondEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE, true);
  }
  // Credentials travel only over HTTPS; over plain HTTP they are refused
  // unread.
  if (!secure_ && r->has_authorization) return refuse(MHD_HTTP_FORBIDDEN);
  // A body framed two ways is read one way here and may be read the other
  // way by a proxy in front: refused, so that no request hides in another.
  if (length != nullptr && chunked) return refuse(MHD_HTTP_BAD_REQUEST);
  if (!server_->stack()->urls.Serves(r->path)) return refuse(MHD_HTTP_NOT_FOUND);
  if (announced > server_->max_body()) return refuse(MHD_HTTP_CONTENT_TOO_LARGE);
  return MHD_YES;
}

MHD_Result Listener::Serve(HTRequest* r, MHD_Connection* connection) {
  r->dispatched = true;
  watch_.RequestComplete(connection);
  Handle(r, connection, true);
  if (!r->again) return Answer(r, connection);
  // The handler is about to wait: it runs again on a handler thread.
  ForgetResponse(r);
  r->again = false;
  // Suspended before the handler thread can resume it.
  MHD_suspend_connection(connection);
  const bool running = server_->handler_threads().Run([this, r, connection] {
    Handle(r, connection, false);
    server_->WaitEnds(r);
    MHD_resume_connection(connection);
  });
  if (!running) MHD_resume_connection(connection);  // answered 503
  return MHD_YES;
}

void Listener::Handle(HTRequest* r, MHD_Connection* connection, bool on_listener) {
  const Handling handling{r, connection, on_listener};
  UrlRegistry::Outcome outcome;
  {
    HandlingScope scope(&handling);
    outcome = server_->stack()->urls.Dispatch(r->path, r, on_listener);
  }
  // Not known never to wait: it runs on a handler thread, before any effect.
  if (outcome == UrlRegistry::Outcome::kLeave) r->again = true;
  r->complete = true;
  r->no_handler = outcome == UrlRegistry::Outcome::kNoHandler;
  r->handler_failed = outcome == UrlRegistry::Outcome::kHandlerFailed;
  // The run that replaces this one uses the same session.
  if (r->again) return;
  // The handler is done with the session: give it back before the response
  // can reach the client, so that the client never finds it still held.
  if (r->session != nullptr) {
    if (r->session_created) r->new_session_token = r->session->token;
    server_->stack()->sessions.Release(r->session);
    r->session = nullptr;
  }
  r->handled = true;
}

int Listener::LeaveHere() {
  const Handling* h = t_handling;
  if (h == nullptr) return WS_WAIT_MAY;
  return LeaveListener(h->request) ? WS_WAIT_AGAIN : WS_WAIT_MAY;
}

bool Listener::LeaveListener(HTRequest* r) {
  const Handling* h = t_handling;
  if (h == nullptr || h->request != r || !h->on_listener) return false;
  r->again = true;
  return true;
}

int Listener::MayWait() {
  const Handling* h = t_handling;
  if (h == nullptr) return WS_WAIT_MAY;
  HTRequest* r = h->request;
  if (r->again) return WS_WAIT_AGAIN;
  Server& server = GetStack().server;
  if (r->holding) {
    server.WaitBegins(r);
    return WS_WAIT_MAY;
  }
  if (server.stopping() || !Of(r).watch_.Hold(h->connection)) {
    return WS_WAIT_ANSWER_NOW;
  }
  r->holding = true;
  if (!h->on_listener) {
    server.WaitBegins(r);
    return WS_WAIT_MAY;
  }
  r->again = true;
  return WS_WAIT_AGAIN;
}

Listener& Listener::Of(const HTRequest* r) {
  Server& server = GetStack().server;
  return r->secure ? server.https() : server.http();
}

bool Listener::HoldForCheck(HTRequest* r) {
  const Handling* h = t_handling;
  if (h == nullptr || h->request != r) return true;
  Server& server = GetStack().server;
  if (server.stopping()) return false;
  if (r->holding) return true;  // a long poll's hold counts already
  return Of(r).watch_.Hold(h->connection);
}

void Listener::CheckEnded(HTRequest* r) {
  const Handling* h = t_handling;
  if (h == nullptr || h->request != r || r->holding) return;
  Of(r).watch_.Unhold(h->connection);
}

int Listener::WhenAnswered(WsSettled settled, void* arg) {
  const Handling* h = t_handling;
  if (h == nullptr || settled == nullptr) return HT_ERR_STATE;
  try {
    h->request->settled.emplace_back(settled, arg);
  } catch (const std::bad_alloc&) {
    return HT_ERR_NO_MEMORY;
  }
  return HT_OK;
}

MHD_Result Listener::Answer(HTRequest* r, MHD_Connection* connection) {
  unsigned status = static_cast<unsigned>(r->status);
  // Credentials that could not be checked now: whatever the handler made of
  // their absence, the client is told to try again shortly.
  const bool busy = r->auth == HTRequest::Auth::kBusy;
  bool usable = r->handled && !r->no_handler && !r->handler_failed && status != 0 && !busy &&
                (!r->length_set || r->response_body.size() == r->length);
  if (busy) {
    status = MHD_HTTP_SERVICE_UNAVAILABLE;
  } else if (!r->handled) {
    status = MHD_HTTP_SERVICE_UNAVAILABLE;  // no thread to run the handler on
  } else if (r->no_handler) {
    status = MHD_HTTP_NOT_FOUND;  // deregistered while the body arrived
  } else if (!usable) {
    status = MHD_HTTP_INTERNAL_SERVER_ERROR;  // no status, or fewer bytes than announced
  }
  // The handler's response is not the one that goes out.
  if (!usable) r->Settle(false);
  const std::string& body = usable ? r->response_body : std::string();
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (usable) {
    for (const auto& [name, value] : r->response_headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (!r->server_id.empty()) MHD_add_response_header(response, "Server", r->server_id.c_str());
  }
  if (busy) MHD_add_response_header(response, "Retry-After", "1");
  if (!r->new_session_token.empty()) {
    std::string cookie = std::string(kCookieName) + "=" + r->new_session_token +
                         "; Path=/; HttpOnly; SameSite=Strict";
    if (secure_) cookie += "; Secure";
    MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
  }
  watch_.Answering(connection);
  // A refusal of credentials tells the client which scheme to use.
  const MHD_Result result =
      status == MHD_HTTP_UNAUTHORIZED
          ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
          : MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// ---- Server ------------------------------------------------------------------

Server::~Server() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    http_.Stop();
    https_.Stop();
    running_ = false;
  }
}

int Server::Start(const WsConfig* config) {
  if (config == nullptr) return HT_ERR_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return HT_ERR_STATE;
  const auto valid_port = [](int p) { return p >= -1 && p <= 65535; };
  if (!valid_port(config->http_port) || !valid_port(config->https_port) ||
      (config->http_port < 0 && config->https_port < 0)) {
    return HT_ERR_INVALID;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, config->address ? config->address : "127.0.0.1", &address.sin_addr) != 1) {
    return HT_ERR_INVALID;
  }
  std::string cert, key;
  if (config->https_port >= 0) {
    if (!ReadPem(config->cert_file, &cert) || !ReadPem(config->key_file, &key) ||
        !UsableKeyPair(cert, key)) {
      return HT_ERR_TLS;
    }
  }
  max_body_ = config->max_body ? config->max_body : (1u << 20);
  stack_->sessions.Configure(
      std::chrono::milliseconds(config->session_idle_ms ? config->session_idle_ms : 15u * 60 * 1000),
      config->max_sessions ? config->max_sessions : 10000u);

  int rc = HT_OK;
  if (config->http_port >= 0) {
    address.sin_port = htons(static_cast<uint16_t>(config->http_port));
    rc = http_.Start(address, *config, cert, key);
  }
  if (rc == HT_OK && config->https_port >= 0) {
    address.sin_port = htons(static_cast<uint16_t>(config->https_port));
    rc = https_.Start(address, *config, cert, key);
  }
  explicit_bzero(key.data(), key.size());
  if (rc != HT_OK) {
    http_.Stop();
    https_.Stop();
    return rc;
  }
  stack_->sessions.StartSweeper();
  running_ = true;
  return HT_OK;
}

int Server::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return HT_ERR_STATE;
  http_.Quiesce();
  https_.Quiesce();
  stopping_ = true;
  // Idle and trickling clients go now rather than at their deadline.
  http_.CloseUnanswered();
  https_.CloseUnanswered();
  // Handlers that wait for a client's answer end their wait on this.
  stack_->hooks.Notify(WS_EVENT_STOPPING, -1, -1, 0, nullptr);
  {
    std::unique_lock<std::mutex> lock(flight_mutex_);
    flight_done_.wait(lock, [this] { return in_flight_.load() == 0; });
  }
  // A handler thread may still be inside the resume of its last request:
  // the listeners go only after it.
  handler_threads_.Stop();
  http_.Stop();
  https_.Stop();
  stack_->sessions.StopSweeper();
  stack_->sessions.EndAll();
  stopping_ = false;
  running_ = false;
  return HT_OK;
}

void Server::RequestBegins() { in_flight_.fetch_add(1, std::memory_order_relaxed); }

void Server::RequestEnds() {
  // Only a stop waits for the count: no lock on the way of every request.
  if (in_flight_.fetch_sub(1) == 1 && stopping_.load()) {
    std::lock_guard<std::mutex> lock(flight_mutex_);
    flight_done_.notify_all();
  }
}

void Server::WaitBegins(HTRequest* r) {
  if (r->waiting) return;
  r->waiting = true;
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  ++waiting_;
  waiting_changed_.notify_all();
}

void Server::WaitEnds(HTRequest* r) {
  if (!r->waiting) return;
  r->waiting = false;
  std::lock_guard<std::mutex> lock(waiting_mutex_);
  --waiting_;
  waiting_changed_.notify_all();
}

int Server::Waiting(unsigned count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(waiting_mutex_);
  waiting_changed_.wait_for(lock, bound, [&] { return waiting_ >= static_cast<int>(count); });
  return waiting_;
}

int Server::Port(int listener, int* port) {
  if (port == nullptr) return HT_ERR_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  const Listener* l = listener == WS_LISTENER_HTTP ? &http_
                      : listener == WS_LISTENER_HTTPS ? &https_
                                                      : nullptr;
  if (l == nullptr) return HT_ERR_INVALID;
  if (!l->running()) return HT_ERR_NOT_FOUND;
  *port = l->port();
  return HT_OK;
}

}  // namespace webspine

extern "C" int WS_MayWait(void) { return webspine::Listener::MayWait(); }

extern "C" int WS_WhenAnswered(WsSettled settled, void* arg) {
  return webspine::Listener::WhenAnswered(settled, arg);
}
extern "C" int WS_LeaveListener(void) { return webspine::Listener::LeaveHere(); }
