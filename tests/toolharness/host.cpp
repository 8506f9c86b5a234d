/*
 * Builds a server in the test process, layer by layer: a directory in a temporary folder, the
 * local agent on it, an HTTPS listener whose logins go to that directory, then two plug-in
 * modules. StartAll notes each layer in a member as it comes up, and the destructor reads those
 * members to take down what was reached. Requests to the modules are events sent by Publish, and
 * Code reads the error code from the parameters that come back. Connect goes the other way round,
 * through the listener, Authenticate and ConnectHandler, to obtain a connection number for such
 * requests.
 */
#include "host.h"

#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <random>
#include <vector>

#include "dirclient/servers.h"
#include "directory.h"
#include "http_client.h"
#include "kelobj/utf8.h"
#include "pmx/pmx.h"
#include "test_cert.h"
#include "tree/agent.h"
#include "tree/codepage.h"
#include "tree/names.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "webspine/webspine.h"

namespace toolharness {

namespace {

constexpr const char* kAdministrator = "admin.org";
constexpr const char* kConnectPath = "/toolharness/connect";

// The administrator's password of this process's directory: made fresh at
// each start, held only here.
std::string g_password;

// The buffer has one zeroed unit more than the size passed on, so the converted text stays
// terminated even at full length.
bool ToUnits(const std::string& text, std::vector<uint16_t>* out) {
  out->assign(TKC_NAME_BYTES / 2 + 1, 0);
  return UniFromLocal(0, 0, 0, 0, text.c_str(), (out->size() - 1) * 2, out->data()) == 0;
}

// A directory login as the toolbox's connections make it: names relative
// to the tree.
int Authenticate(void*, const char* name, const char* password, int* context,
                 uint64_t* identity) {
  if (name == nullptr || password == nullptr) return -1;
  char tree[DDS_TREE_NAME_MAX + 12] = {0};
  uint32_t state = 0;
  if (int rc = DDSGetLocalAgentInfo(&state, tree)) return rc;
  std::vector<uint16_t> base, user;
  // With a local tree named T the base is ".T.", and the login name is resolved below it.
  if (!ToUnits("." + std::string(tree) + ".", &base) || !ToUnits(name, &user)) return -1;
  int32_t c = TKC_NO_CONTEXT;
  uint32_t entry = 0;
  // The outputs are written only after the login succeeded; a failed one returns its code and
  // leaves them alone.
  if (int rc = TreeLoginContext(base.data(), user.data(), password, &c, &entry)) return rc;
  *context = c;
  *identity = entry;
  return 0;
}

void Release(void*, int context) { TKCFreeContext(context); }

// The length has to be set before HT_SendHeader, as it travels in the header.
void Answer(HTRequest* request, int status, const std::string& body) {
  HT_RspSetContentLength(request, body.size());
  HT_SendHeader(request, status);
  HT_SendBuffer(request, body.data(), body.size());
  HT_SendEndOfContent(request);
}

// Answers a logged-in client with its connection number.
int ConnectHandler(HTRequest* request) {
  HTSession* session = HT_ReqAcquireSession(request);
  if (session == nullptr) {
    Answer(request, 500, "");
    return 0;
  }
  // No user on the session means the request carried no accepted login, hence the 401. Both
  // acquired objects are released before returning, the user first.
  HTUser* user = HTS_AcquireUser(session, request);
  if (user == nullptr) {
    Answer(request, 401, "");
  } else {
    Answer(request, 200, std::to_string(HTS_GetConnId(session)));
    HTU_Release(user);
  }
  HTS_Release(session);
  return 0;
}

std::string Base64(const std::string& in) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One or two bytes are left over. For "ab" v is 0x616200, whose top three groups are 24, 22 and
  // 8, giving "YWI" and one '='; a single byte gives two digits and two '='.
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Loads a module of the build by path and starts it by name, as the host does.
int LoadModule(const std::string& path, const char* init, const char* destroy, void** handle,
               void** destroyFn) {
  Pmx_ModHandle_t* module = nullptr;
  if (int rc = Pmx_ModLoad(path.c_str(), &module)) return rc;
  void* initFn = nullptr;
  // The destroy function is resolved before init runs, so a module that started can also be
  // stopped. A null result from init counts as a failure; the handle is then left unset, and
  // UnloadModule will skip it.
  if (Pmx_ModResolveSym(module, init, &initFn) != 0 ||
      Pmx_ModResolveSym(module, destroy, destroyFn) != 0 ||
      reinterpret_cast<void* (*)()>(initFn)() == nullptr) {
    Pmx_ModUnload(module);
    return -1;
  }
  *handle = module;
  return 0;
}

void UnloadModule(void*& handle, void* destroy) {
  if (handle == nullptr) return;
  // The destroy function is code inside the module, so it must run before the module is unloaded.
  reinterpret_cast<void (*)()>(destroy)();
  Pmx_ModUnload(static_cast<Pmx_ModHandle_t*>(handle));
  handle = nullptr;
}

KelDOMElement Publish(const std::string& action, const std::vector<Child>& children,
                      int32_t connection, const char* owner) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag(owner)));
  event.setAction(KelString(action.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection != -1) params.set(KelString("Connection"), static_cast<int>(connection));
  for (const Child& child : children) {
    params.set(KelString(child.first.c_str()), KelFromUtf8(child.second));
  }
  event.setParameters(params);
  event.publish();
  // Errors left on this thread by the publication are dropped, so they don't linger into the next
  // one; the outcome is read from the returned parameters instead.
  KelProcess::getCurrThread()->clearErrors();
  return event.getParameters();
}

}  // namespace

std::unique_ptr<ToolHost> ToolHost::Start(std::string* error) {
  std::unique_ptr<ToolHost> host(new ToolHost());
  // Returning null destroys the half-started host, and its destructor undoes the steps that were
  // completed.
  if (host->StartAll(error) != 0) return nullptr;
  return host;
}

int ToolHost::StartAll(std::string* error) {
  setenv("AXD_MODULES_DIR", TOOLHARNESS_MODULES_DIR, 1);
  std::string tmpl = (std::filesystem::temp_directory_path() / "toolhost-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. root_ is set only
  // once the folder exists, since the destructor removes whatever it names.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *error = "no temporary directory";
    return -1;
  }
  root_ = tmpl;
  std::random_device random;
  g_password.clear();
  // The alphabet has 32 characters, so each pick adds 5 bits, 100 in all.
  for (int i = 0; i < 20; ++i) g_password += "0123456789abcdefghijklmnopqrstuv"[random() % 32];
  const std::string data = root_ + "/data";
  // The empty tree name selects the sample network, so server_ becomes its server A.
  if (int rc = OpenDirectory({}, data, root_ + "/network", g_password, &server_, &network_)) {
    *error = "directory: " + std::to_string(rc);
    return rc;
  }
  if (int rc = TreeServerSetLocal(server_)) {
    *error = "local server: " + std::to_string(rc);
    return rc;
  }
  if (int rc = DDSOpenLocalAgent()) {
    *error = "agent: " + std::to_string(rc);
    return rc;
  }
  agentOpen_ = true;

  const wstest::TestCert& cert = wstest::GetTestCert();
  WsConfig web{};
  web.http_port = -1;
  web.https_port = 0;
  web.cert_file = cert.cert_file.c_str();
  web.key_file = cert.key_file.c_str();
  // The authenticator and the handler are in place before the listener starts, so that the first
  // request finds them. Port 0 lets the system choose, which is why the port is asked for after
  // WS_Start.
  if (WS_SetAuthenticator(Authenticate, Release, nullptr) != HT_OK ||
      RegisterURLHandler(nullptr, kConnectPath, 0, ConnectHandler, nullptr, 0) != HT_OK ||
      WS_Start(&web) != HT_OK || WS_GetPort(WS_LISTENER_HTTPS, &httpsPort_) != HT_OK) {
    *error = "HTTPS stack";
    return -1;
  }
  webStarted_ = true;

  const std::string infra = std::string(TOOLHARNESS_MODULES_DIR) + "/tulvane/lib";
  if (LoadModule(infra + "glossar.so", "GlossarInit", "GlossarDestroy", &glossar_.handle,
                 &glossar_.destroy) != 0) {
    *error = "language manager";
    return -1;
  }
  // The catalogues' folder, as the host registers it once the modules run.
  KelDOMElement resources =
      Publish("kastrin.glossar.registerResourcePath",
              {{"GLSMGR:ResourcePath", std::string(TOOLHARNESS_MODULES_DIR) + "/tulvane/res"}},
              -1, "tulvane");
  // INT64_MAX stands for a reply without an error element, which is accepted here just like code
  // 0.
  if (Code(resources) != INT64_MAX && Code(resources) != 0) {
    *error = "resource path: " + std::to_string(Code(resources));
    return -1;
  }
  if (LoadModule(infra + "TulvaneMgr.so", "TulvaneMgrInit", "TulvaneMgrDestroy",
                 &manager_.handle, &manager_.destroy) != 0) {
    *error = "toolbox manager";
    return -1;
  }
  return 0;
}

// Goes in the reverse order of StartAll and also serves a host that started only in part. The
// tools are unloaded first, while the manager is still there to take the event, and the folder
// goes last, after the servers that keep their data in it are closed.
ToolHost::~ToolHost() {
  if (manager_.handle != nullptr) Publish("kastrin.tulvane.tvtoolsmgr.unloadalltvtools", {}, -1, "tester");
  UnloadModule(manager_.handle, manager_.destroy);
  UnloadModule(glossar_.handle, glossar_.destroy);
  if (webStarted_) WS_Stop();
  DeregisterURLHandler(kConnectPath, ConnectHandler);
  WS_SetAuthenticator(nullptr, nullptr, nullptr);
  if (agentOpen_) DDSCloseLocalAgent();
  CloseDirectory(&server_, &network_);
  g_password.clear();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

int64_t ToolHost::LoadTool(const std::string& name) {
  return Code(Publish("kastrin.tulvane.tvtoolsmgr.loadtvtool", {{"TVR:tvTool", name}}, -1,
                      "tester"));
}

int64_t ToolHost::UnloadTool(const std::string& name) {
  return Code(Publish("kastrin.tulvane.tvtoolsmgr.unloadtvtool", {{"TVR:tvTool", name}}, -1,
                      "tester"));
}

int32_t ToolHost::Connect() {
  wstest::Client client(httpsPort_, wstest::GetTestCert().cert_pem);
  if (!client.connected()) return -1;
  // The credentials are checked by Authenticate, and the 200 body is the decimal connection number
  // written by ConnectHandler. Its other answers, 401 and 500, become -1.
  wstest::Response response = client.Request(
      "GET", kConnectPath,
      {"Authorization: Basic " + Base64(std::string(kAdministrator) + ":" + g_password)});
  if (response.status != 200) return -1;
  return static_cast<int32_t>(std::stol(response.body));
}

KelDOMElement ToolHost::Request(const std::string& method, const std::vector<Child>& children,
                                int32_t connection) {
  return Publish(method, children, connection, "tester");
}

// A null reply and one without the error element both give INT64_MAX, so a caller can tell "no
// code" from a code of 0. When the element is present, its attribute has to hold a decimal number,
// since stoll throws on other text.
int64_t ToolHost::Code(KelDOMElement reply) {
  if (reply == nullptr) return INT64_MAX;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return INT64_MAX;
  return std::stoll(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

}  // namespace toolharness
