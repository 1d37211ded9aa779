// morvanta-server --www DIR over TLS, spoken to with raw request bytes (so
// that targets reach the server exactly as written): files inside DIR are
// served with the right headers, and no attempt reads anything outside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "test_clients.h"

using namespace morvanta::test;

namespace {

namespace fs = std::filesystem;

// This content is written to a file outside the served folder. A reply body that contains it means
// a read escaped the folder.
constexpr char kSecret[] = "OUTSIDE-THE-WWW-FOLDER";

struct Reply {
  int status = 0;  // 0: the connection closed without an answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as it is and reads until the server closes.
Reply RawRequest(uint16_t port, const std::string& caFile, const std::string& request) {
  // The reply starts with status 0, so a failed connect, a missing "HTTP/1.1 " status line or a
  // missing header end all read as a closed connection.
  Reply reply;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Only the test CA is trusted, and SSL_VERIFY_PEER makes the handshake fail for any other
  // certificate; SSL_set1_host below also requires the certificate to name localhost.
  SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  // A 10-second receive timeout bounds each SSL_read if the server keeps the connection open; the
  // read loop then ends on n <= 0.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The SSL object is created before connect, so the unique_ptr frees it on the early return.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  SSL_set1_host(ssl.get(), "localhost");
  std::string raw;
  // Reading until the server closes works because Get asks for "Connection: close".
  if (SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 404 Not Found" yields "404".
  reply.status = std::stoi(raw.substr(9, 3));
  // Skips the status line. Each header is split at its first colon, its name is lowercased, and
  // leading spaces are cut from its value: "Content-Type: application/json" becomes "content-type"
  // mapped to "application/json".
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  // The body is everything after the blank line, with no Content-Length or chunked decoding.
  reply.body = raw.substr(end + 4);
  return reply;
}

// The target is inserted verbatim with no encoding, so dot segments and percent escapes reach the
// server unchanged.
std::string Get(const std::string& target, const char* method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

class StaticFilesE2E : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It builds a per-process folder, creates a PKI with the dev-pki
  // script, puts the secret beside the www folder, writes a JSON file and a large binary inside
  // it, and adds symlinks that lead out of it. It then starts the server on port 0 and takes the
  // real port from its log.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("morvanta_www_e2e_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www" / "tools" / "remote");
    int status = 0;
    RunCommand(std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki " + (dir_ / "pki").string() + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    std::ofstream(dir_ / "secret.txt") << kSecret;
    std::ofstream(dir_ / "www" / "tools" / "remote" / "version.json") << R"({"version":"0.7.5"})";
    // A large binary, to see every byte arrive.
    big_.resize(5 * 1024 * 1024 + 7);
    // Each byte depends on its index, so a lost, repeated or reordered chunk changes the content.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir_ / "www" / "tools" / "remote" / "MorvantaRemote-0.7.5", std::ios::binary) << big_;
    // Two symlinks leave the www folder: a file link to the secret, and a directory link to its
    // parent folder.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "www" / "leak.txt");
    fs::create_symlink(dir_, dir_ / "www" / "up");

    server_ = new ChildProcess();
    ASSERT_TRUE(server_->Start({MORVANTA_SERVER_BIN, "--listen", "127.0.0.1:0", "--cert",
                                (dir_ / "pki" / "server.pem").string(), "--key",
                                (dir_ / "pki" / "server.key").string(), "--db", (dir_ / "server.db").string(),
                                "--www", (dir_ / "www").string()}));
    auto line = server_->WaitForLine("listening on 127.0.0.1:", Ms(10000));
    ASSERT_TRUE(line) << server_->Output();
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  static void TearDownTestSuite() {
    if (server_) {
      // SIGTERM is sent, the test waits up to 5 seconds for the server to exit, and then the
      // folder is deleted.
      server_->Signal(SIGTERM);
      server_->Wait(Ms(5000));
      delete server_;
      server_ = nullptr;
    }
    fs::remove_all(dir_);
  }

  static Reply Send(const std::string& request) { return RawRequest(port_, (dir_ / "pki" / "ca.pem").string(), request); }

  // These static members are shared by every test in the suite and set only in SetUpTestSuite.
  static inline fs::path dir_;
  static inline ChildProcess* server_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline std::string big_;
};

// The .json file must come back as application/json and the file with no extension as
// application/octet-stream. HEAD must return the same length and type with an empty body, and the
// 5 MiB binary must arrive byte for byte.
TEST_F(StaticFilesE2E, GetAndHeadOfFilesInside) {
  Reply manifest = Send(Get("/tools/remote/version.json"));
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"version":"0.7.5"})");
  EXPECT_EQ(manifest.headers["content-type"], "application/json");
  EXPECT_EQ(manifest.headers["content-length"], std::to_string(manifest.body.size()));

  Reply head = Send(Get("/tools/remote/version.json", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], manifest.headers["content-length"]);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  EXPECT_TRUE(head.body.empty());

  Reply exe = Send(Get("/tools/remote/MorvantaRemote-0.7.5"));
  EXPECT_EQ(exe.status, 200);
  EXPECT_EQ(exe.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(exe.headers["content-length"], std::to_string(big_.size()));
  EXPECT_TRUE(exe.body == big_) << "got " << exe.body.size() << " bytes";
}

TEST_F(StaticFilesE2E, TraversalAttemptsNeverReadOutside) {
  std::string dots;
  // 300 "/.." segments climb far above the folder root.
  for (int i = 0; i < 300; ++i) dots += "/..";
  const std::string targets[] = {
      "/../secret.txt",
      "/tools/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/%252e%252e/secret.txt",  // double encoding stays a name
      "/secret.txt%00",
      "/leak.txt",
      "/up/secret.txt",
      "/",
      "/tools/",
      "/tools/remote",
      "/a" + dots + "/secret.txt",
      "/" + std::string(6000, 'a'),
      "//" + dir_.string() + "/secret.txt",
      dir_.string() + "/secret.txt",
  };
  for (const std::string& target : targets) {
    for (const char* method : {"GET", "HEAD"}) {
      // Both GET and HEAD must answer 404 or 400, and no body may contain the secret.
      Reply r = Send(Get(target, method));
      EXPECT_TRUE(r.status == 404 || r.status == 400) << method << " " << target.substr(0, 80) << ": " << r.status;
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target.substr(0, 80);
    }
  }
  // Far beyond the header limit: refused or dropped, never served.
  Reply huge = Send(Get("/" + std::string(20000, 'a')));
  EXPECT_NE(huge.status, 200);
  // An absolute-form request line names no file of ours either.
  Reply absolute = Send(Get("https://localhost/../secret.txt"));
  EXPECT_TRUE(absolute.status == 404 || absolute.status == 400) << absolute.status;
}

// Other methods on an existing file get 404 and must not return its content.
TEST_F(StaticFilesE2E, OnlyGetAndHead) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Reply r = Send(std::string(method) + " /tools/remote/version.json HTTP/1.1\r\nHost: localhost\r\n"
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body.find("0.7.5"), std::string::npos) << method;
  }
  // The server's own endpoints are unchanged.
  EXPECT_EQ(Send(Get("/healthz")).status, 200);
}

// With a missing --www folder, the process must exit with status 1 within 10 seconds and print "is
// not a folder". It uses its own database file, apart from the suite's running server.
TEST_F(StaticFilesE2E, FolderMustExist) {
  ChildProcess server;
  ASSERT_TRUE(server.Start({MORVANTA_SERVER_BIN, "--listen", "127.0.0.1:0", "--cert",
                            (dir_ / "pki" / "server.pem").string(), "--key", (dir_ / "pki" / "server.key").string(),
                            "--db", (dir_ / "other.db").string(), "--www", (dir_ / "missing").string()}));
  EXPECT_EQ(server.Wait(Ms(10000)), 1);
  EXPECT_NE(server.Output().find("is not a folder"), std::string::npos) << server.Output();
}

}  // namespace
