// libwebspine: the server's HTTP and HTTPS stack.
//
// Modules register a handler for a URL path. The stack calls the handler on
// its own request threads, one call per request, with a request handle that is
// valid only during that call and only on that thread. The request body is
// read whole (up to a size cap) before the handler runs; the response the
// handler builds (status, headers, content length, body) is sent as one piece
// when the handler returns.
//
// Each client gets an HTTP session, found again through a random session
// cookie, with one connection number (a signed 32-bit number, never -1, not
// reused while the session lives), named values, and after Basic
// authentication over HTTPS the authenticated user. Sessions and users are
// reference counted: every Acquire is matched by one Release. A session does
// not expire while any reference to it is held.
//
// All functions are thread-safe. Results are integer codes (HT_OK or one of
// the HT_ERR_ values); functions that return pointers return null on failure.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WS_API __attribute__((visibility("default")))

// ---- result codes ----------------------------------------------------------
#define HT_OK 0
#define HT_ERR_INVALID (-5990)    /* bad argument */
#define HT_ERR_EXISTS (-5991)     /* already registered */
#define HT_ERR_TOO_SMALL (-5992)  /* buffer too small; the needed size is returned */
#define HT_ERR_NOT_FOUND (-5993)  /* no value, handler or session of that name */
#define HT_ERR_TOO_LONG (-5994)   /* text or body longer than allowed */
#define HT_ERR_STATE (-5995)      /* call out of order (response complete, stack running) */
#define HT_ERR_NO_MEMORY (-5996)
#define HT_ERR_START (-5997)      /* a listener could not start */
#define HT_ERR_TLS (-5998)        /* certificate or key unusable */

typedef struct HTRequest HTRequest;
typedef struct HTSession HTSession;
typedef struct HTUser HTUser;

// A URL handler; its result is not used (the response is what it built).
typedef int (*HTURLHandler)(HTRequest* request);

// ---- URL handlers ----------------------------------------------------------
// Registration flag: serve every path that begins with the registered path,
// ASCII case ignored ("/SOAP" then also gets "/soap" and "/SOAP/x"). Without
// it the path must match exactly. An exact registration wins over this one.
#define HT_URL_PREFIX 0x200
// Registration flag: the handler is known never to wait (a fixed answer, or
// a dispatch that leaves the listener itself through WS_LeaveListener before
// anything that may wait), so it runs on the listener's own thread. Without
// it the handler runs on a handler thread of its own while its connection
// waits, whatever it does.
#define HT_URL_ON_LISTENER 0x400

// Registers `handler` for `path` (which begins with "/") on the HTTP and the
// HTTPS listener. `module` identifies the caller and is not dereferenced;
// `reserved` and `reserved2` must be 0. HT_ERR_EXISTS when the path is taken.
WS_API int RegisterURLHandler(void* module, const char* path, unsigned flags,
                              HTURLHandler handler, void* reserved,
                              unsigned reserved2);
// Removes the registration and waits until no call of it is running any more
// (calls on the caller's own thread excepted). HT_ERR_NOT_FOUND when no such
// registration exists.
WS_API int DeregisterURLHandler(const char* path, HTURLHandler handler);

// Handlers registered with HT_URL_ON_LISTENER run on the listener's own
// thread, which reads and answers every connection of the listener, so
// nothing may wait there. Code that is about to wait inside such a handler
// (a long poll) asks first:
//   WS_WAIT_MAY: it may wait;
//   WS_WAIT_ANSWER_NOW: it answers at once without waiting (the listener's
//     connections that wait or read slowly are at their share, or it stops);
//   WS_WAIT_AGAIN: it returns at once, changing nothing that matters (the
//     handler's response is dropped), and the handler runs again for the same
//     request on a thread of its own, where it may wait.
// Outside a handler the answer is WS_WAIT_MAY.
#define WS_WAIT_MAY 0
#define WS_WAIT_ANSWER_NOW 1
#define WS_WAIT_AGAIN 2
WS_API int WS_MayWait(void);
// For work that may take long without being a wait for news (a password
// check, a directory call): WS_WAIT_AGAIN on a listener's own thread (return
// at once, changing nothing that matters; the handler runs again for the
// same request on a handler thread), else WS_WAIT_MAY. Takes no share of
// the waits.
WS_API int WS_LeaveListener(void);
// How many requests have a handler that WS_MayWait let wait on a handler
// thread and that has not returned yet (long polls, questions to a client).
// Waits up to `timeout_ms` for there to be at least `count` of them first,
// so that a test can see a wait begin rather than guess when it has.
WS_API int WS_WaitingRequests(unsigned count, unsigned timeout_ms);

// For a handler that hands out what it may hand out only once (a long poll
// taking letters from a mailbox): calls `settled(arg, written)` exactly once,
// after the handler returned, when the response of the request being handled
// on this thread has gone out whole (written 1), or when it will not
// (written 0: the connection closed first, the stack stopped, or the run was
// replaced after WS_WAIT_AGAIN). It runs on a thread of the stack with no lock
// of the stack held and must not wait. HT_ERR_STATE outside a handler (it is
// then never called); HT_ERR_NO_MEMORY when it cannot be kept.
typedef void (*WsSettled)(void* arg, int written);
WS_API int WS_WhenAnswered(WsSettled settled, void* arg);

// ---- request ---------------------------------------------------------------
// Method numbers of HT_ReqMethod.
#define HT_METHOD_UNKNOWN 0
#define HT_METHOD_GET 1
#define HT_METHOD_HEAD 2
#define HT_METHOD_POST 3
#define HT_METHOD_OPTIONS 4
#define HT_METHOD_PUT 5
#define HT_METHOD_DELETE 6
#define HT_METHOD_TRACE 7
#define HT_METHOD_CONNECT 8

WS_API const char* HT_ReqPath(HTRequest* request);    // decoded, without query
WS_API int HT_ReqMethod(HTRequest* request);          // 0 to 8
WS_API const char* HT_ReqEncURI(HTRequest* request);  // as received, still encoded
// 0x100 for HTTP/1.0, 0x101 for HTTP/1.1 (major << 8 | minor).
WS_API int HT_ReqVersion(HTRequest* request);
// 1 when the request came over HTTPS, 0 over plain HTTP.
WS_API int HT_ReqIsSecure(HTRequest* request);
// Request headers in the order received, duplicates kept. Known header names
// come in their canonical spelling ("Content-Length", "Accept-Language",
// "SOAPAction"); others as the client wrote them. The value of
// "Authorization" is given as its scheme only: the stack keeps the
// credentials to itself. Out-of-range positions give null.
WS_API int HT_ReqHdrCount(HTRequest* request);
WS_API const char* HT_ReqHdrNameByPos(HTRequest* request, int position);
WS_API const char* HT_ReqHdrValueByPos(HTRequest* request, int position);
// Copies at most *length bytes of the body that are not yet received into
// `buffer` and sets *length to the number copied (0 at the end of the body).
WS_API int HT_RecvBuffer(HTRequest* request, void* buffer, size_t* length);
// The request's session: the one named by the client's session cookie, or a
// new one whose cookie goes out with the response. Null when no session can
// be made: a full table makes room only by ending a session that nobody
// holds and that holds no login (HTS_MarkLoggedIn), never a logged-in one.
// Give it back with HTS_Release.
WS_API HTSession* HT_ReqAcquireSession(HTRequest* request);

// ---- response --------------------------------------------------------------
// Adds `id` (at most `maxLength` bytes of it) to the "Server" header.
WS_API int HT_RspAddServerId(HTRequest* request, const char* id, size_t maxLength);
// Sets a response header, replacing one of the same name (ASCII case
// ignored). Framing headers ("Content-Length", "Transfer-Encoding") belong to
// the stack and are refused, as are names or values with control characters.
WS_API int HT_RspSetHdrValue(HTRequest* request, const char* name, const char* value);
// Announces the body length. Bytes beyond it are refused by HT_SendBuffer
// (and bytes already given beyond a smaller new length are dropped); a
// response that ends with fewer bytes than announced is answered with 500.
WS_API int HT_RspSetContentLength(HTRequest* request, size_t length);
// Sets the status (100 to 599); a later call replaces it. A handler that
// never sets one is answered with 500.
WS_API int HT_SendHeader(HTRequest* request, int status);
// Output mode; the stack sends every response whole, so 1 (buffered) is the
// only output mode and 0 or 1 the accepted flags.
WS_API int HT_SetIOMode(HTRequest* request, int mode, int flags);
WS_API int HT_SendBuffer(HTRequest* request, const void* buffer, size_t length);
// Completes the response; later response calls give HT_ERR_STATE.
WS_API int HT_SendEndOfContent(HTRequest* request);

// ---- sessions and users ----------------------------------------------------
// The session of a connection number, or null when no live session has it.
WS_API HTSession* HTG_AcquireConnSession(int32_t connection);
WS_API int32_t HTS_GetConnId(HTSession* session);  // -1 for null
// The address ("host:port") of the client whose request last used the
// session of a connection number, for logs. HT_OK; HT_ERR_NOT_FOUND when no
// live session has the number or no address is known; HT_ERR_INVALID for a
// null buffer; HT_ERR_TOO_SMALL when it does not fit size bytes with its
// terminator.
WS_API int HTG_GetConnAddress(int32_t connection, char* buffer, size_t size);
WS_API void HTS_Release(HTSession* session);
// Stores a copy of the NUL-terminated `value` (at most `maxLength` bytes
// before its NUL, else HT_ERR_TOO_LONG) under `name`.
WS_API int HTS_CfgSetValue(HTSession* session, const char* name, const char* value,
                           size_t maxLength);
// Copies the value and its NUL into `buffer` of *size bytes and sets *size to
// the value's length. HT_ERR_NOT_FOUND when nothing is stored under the name;
// HT_ERR_TOO_SMALL with *size set to the bytes needed (NUL included).
WS_API int HTS_CfgGetValue(HTSession* session, const char* name, char* buffer,
                           size_t* size);
// The session's authenticated user, or null. With a request whose
// "Authorization: Basic" credentials were not yet checked, the credentials
// are checked first through the authenticator (unless they are those the
// session's user was checked with): on success the user is bound to the
// session (replacing an earlier one) and returned; wrong credentials give
// null and leave the session as it was. Credentials are only ever checked on
// HTTPS: a plain-HTTP request that carries "Authorization" is answered with
// 403 by the stack before any handler runs. Give the user back with
// HTU_Release.
WS_API HTUser* HTS_AcquireUser(HTSession* session, HTRequest* request);
// A module bound a login of its own to the session (a directory context
// logged in by name and password): like a session with a Basic user, it now
// ends only when idle or at the stop, never to make room for a newcomer.
WS_API void HTS_MarkLoggedIn(HTSession* session);
WS_API void HTU_Release(HTUser* user);
// The directory-client context the user authenticated with; it stays the
// stack's (released through the authenticator's release function when the
// last reference to the user goes). -1 for null.
WS_API int HTU_AuthContext(HTUser* user);
WS_API const wchar_t* HTU_Name(HTUser* user);  // the name logged in with, NUL-terminated
// The directory identity (entry ID) the authenticator gave; 0 for null.
WS_API uint64_t HTU_Identity(HTUser* user);

// ---- control, for the server process ---------------------------------------
typedef struct WsConfig {
  const char* address;        // IPv4 literal to listen on; null: "127.0.0.1"
  int http_port;              // -1: no HTTP listener; 0: any free port
  int https_port;             // -1: no HTTPS listener; 0: any free port
  const char* cert_file;      // PEM certificate for HTTPS
  const char* key_file;       // PEM private key for HTTPS
  size_t max_body;            // request body cap in bytes; 0: 1 MiB
  unsigned session_idle_ms;   // idle time before a session ends; 0: 15 minutes
  unsigned max_sessions;      // live sessions at most; 0: 10000
  // Open client connections of a listener at most; 0: 256. Beyond it the
  // connection that has gone longest without sending a whole request is
  // closed to make room (connections whose request is being answered stay).
  // At most half of them may wait in a handler (WS_MayWait, or a check of
  // new credentials) or read their responses slowly; beyond that the
  // slowest readers are closed, and credentials are refused unchecked.
  // Never more than the process's descriptor limit holds: both listeners'
  // connections, and the few taken beyond the bound while their
  // predecessors close, fit in three quarters of it.
  unsigned max_connections;
  // A connection waiting for a request is closed after this long, whether
  // idle or trickling the request line; 0: 60 s. Also the longest pause
  // while a response goes out.
  unsigned connection_timeout_s;
  // A request's head and body must have arrived whole this long after its
  // request line, however steadily they trickle; else the connection is
  // closed. The time a handler takes to answer (a long poll) does not count.
  // 0: 30 s.
  unsigned request_deadline_s;
} WsConfig;

// Starts the listeners that the configuration asks for. HT_ERR_STATE when
// already running.
WS_API int WS_Start(const WsConfig* config);
// Stops accepting, closes the connections that carry no request being
// answered (idle, or still sending a request), tells the connection hooks
// (WS_EVENT_STOPPING), waits for the requests in flight to be answered (their
// connections close once the response is out, or once their response has not
// moved for a moment: a client that reads nothing holds no stop), then ends
// every session.
WS_API int WS_Stop(void);
#define WS_LISTENER_HTTP 0
#define WS_LISTENER_HTTPS 1
// The port a running listener is bound to.
WS_API int WS_GetPort(int listener, int* port);

// Checks a name and password (UTF-8). On success returns 0 and fills
// *context (a directory-client context that the stack then keeps) and
// *identity (the user's entry ID); WS_AUTH_BUSY when the password could not
// be checked now (too many checks wait): the stack then answers the request
// 503 with "Retry-After: 1" whatever its handler built; any other result
// refuses.
#define WS_AUTH_BUSY 1
typedef int (*WsAuthenticator)(void* arg, const char* name, const char* password,
                               int* context, uint64_t* identity);
// Frees a context that an authenticator handed out.
typedef void (*WsContextRelease)(void* arg, int context);
// Sets (or with null clears) the authenticator. Without one, every
// credential is refused. Users keep the release function they were made with.
WS_API int WS_SetAuthenticator(WsAuthenticator authenticate, WsContextRelease release,
                               void* arg);

// Connection events, for the host's connection table and for modules that
// keep state per connection. `name` is the user's name in UTF-8.
#define WS_EVENT_USER_BOUND 1     // context, identity and name of the new user
#define WS_EVENT_USER_UNBOUND 2   // context, identity and name of the user leaving
#define WS_EVENT_SESSION_ENDED 3  // expiry or stop; context -1, identity 0, name null
#define WS_EVENT_STOPPING 4       // connection -1: the stack is shutting down
typedef void (*WsConnectionHook)(void* arg, int event, int32_t connection, int context,
                                 uint64_t identity, const char* name);
// Hooks run on the thread that caused the event, with no lock of the stack
// held. Removing a hook waits for its calls in flight (not from inside one).
WS_API int WS_AddConnectionHook(WsConnectionHook hook, void* arg);
WS_API int WS_RemoveConnectionHook(WsConnectionHook hook, void* arg);

#ifdef __cplusplus
}
#endif
