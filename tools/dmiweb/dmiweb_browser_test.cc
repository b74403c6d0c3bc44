// The page in a real headless browser, driven through WebDriver: it shows every device, and
// the predicting disk's badge turns red when its event arrives, with no console error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tools/dmiweb/testing/web_under_test.h"

namespace dmiweb_testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
// The badge colours of the page's style sheet.
constexpr const char* kGreen = "rgb(46, 125, 50)";
constexpr const char* kRed = "rgb(198, 40, 40)";

std::string Base64Decode(const std::string& text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;
    buffer = buffer << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// One browser session through chromedriver on a free port of 127.0.0.1.
class Browser {
 public:
  explicit Browser(const std::filesystem::path& state) : state_(state) {}
  ~Browser() {
    if (!session_.empty()) Call("DELETE", "", json());
    if (driver_) driver_->Stop(SIGTERM, 5);
  }

  bool Start(std::string* why) {
    auto log = state_ / "chromedriver.log";
    driver_ = std::make_unique<ntorsa_testing::BackgroundProgram>(
        std::vector<std::string>{kChromedriver, "--port=0"}, log);
    static const std::regex kStarted("started successfully on port ([0-9]+)");
    e2e::WaitFor([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch match;
      if (std::regex_search(text, match, kStarted)) port_ = std::stoi(match[1]);
      return port_ > 0 || !driver_->running();
    });
    if (port_ == 0) {
      *why = "chromedriver did not start";
      return false;
    }
    std::vector<std::string> arguments = {
        "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--window-size=1280,1400",
        // Containers often give /dev/shm a few megabytes, too few for the renderer.
        "--disable-dev-shm-usage", "--user-data-dir=" + (state_ / "chromium-profile").string()};
    // The sandbox cannot run as root; as anyone else it stays on.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"browserName", "chrome"},
                             {"goog:chromeOptions", {{"binary", kChromium}, {"args", arguments}}},
                             {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
    json reply = Call("POST", "/session", capabilities, /*in_session=*/false);
    session_ = reply["value"].value("sessionId", std::string());
    if (session_.empty()) *why = "no browser session: " + reply.dump();
    return !session_.empty();
  }

  void Navigate(const std::string& url) { Call("POST", "/url", {{"url", url}}); }

  json Run(const std::string& script) {
    return Call("POST", "/execute/sync", {{"script", script}, {"args", json::array()}})["value"];
  }

  std::string Screenshot() { return Base64Decode(Call("GET", "/screenshot", json())["value"]); }

  // The console's messages so far, as "LEVEL message".
  std::vector<std::string> ConsoleErrors() {
    std::vector<std::string> errors;
    json log = Call("POST", "/se/log", {{"type", "browser"}});
    for (const json& entry : log["value"]) {
      if (entry.value("level", std::string()) == "SEVERE") {
        errors.push_back(entry.value("message", std::string()));
      }
    }
    return errors;
  }

 private:
  json Call(const std::string& method, const std::string& path, const json& body,
            bool in_session = true) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    std::string target = in_session ? "/session/" + session_ + path : path;
    httplib::Result result = method == "GET" ? client.Get(target.c_str())
                             : method == "DELETE"
                                 ? client.Delete(target.c_str())
                                 : client.Post(target.c_str(), body.dump(), "application/json");
    if (!result) return json{{"value", nullptr}};
    json reply = json::parse(result->body, nullptr, false);
    return reply.is_object() ? reply : json{{"value", nullptr}};
  }

  std::filesystem::path state_;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> driver_;
  int port_ = 0;
  std::string session_;
};

TEST(DmiwebBrowserTest, ThePageShowsEveryDeviceAndTheFailingDiskTurnsRed) {
#ifdef DMIWEB_SANITIZED
  GTEST_SKIP() << "the browser test runs in the release build only (NTORSA_SANITIZE is set)";
#endif
  if (::access(kChromium, X_OK) != 0 || ::access(kChromedriver, X_OK) != 0) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed";
  }
  WebUnderTest web;
  // Only the event stream may bring the change to the page: no refresh of its own meanwhile.
  ASSERT_TRUE(web.Start({"--refresh", "600"})) << web.Logs();
  json collection;
  ASSERT_EQ(web.Get("/dmiweb/overview", web.read_token(), &collection), 200);
  std::vector<int> devices;
  for (const json& device : collection["devices"]) devices.push_back(device["id"]);
  ASSERT_FALSE(devices.empty());

  Browser browser(web.system().state());
  std::string why;
  ASSERT_TRUE(browser.Start(&why)) << why;
  browser.Navigate("http://127.0.0.1:" + std::to_string(web.port()) +
                   "/#token=" + web.write_token());

  const std::string rows =
      "return Array.from(document.querySelectorAll('#devices tbody tr'))"
      ".map(r => Number(r.dataset.device));";
  EXPECT_TRUE(e2e::WaitFor([&] { return browser.Run(rows) == json(devices); }))
      << browser.Run(rows).dump();
  const std::string badge = "const b = document.querySelector('tr[data-device=\"" +
                            std::to_string(kPredictingDevice) +
                            "\"] .badge'); return b ? getComputedStyle(b).backgroundColor : null;";
  EXPECT_EQ(browser.Run(badge), kGreen);
  EXPECT_TRUE(e2e::WaitFor([&] {
    return browser.Run("return document.getElementById('live').textContent;") == "live";
  }));
  // The token left the address at once.
  EXPECT_EQ(browser.Run("return location.hash;"), "");

  // The disk is let loose by another manager: only its event can tell the page.
  ASSERT_EQ(web.system()
                .Dmictl({"set", "1", "15", std::to_string(kPredictingDevice), "4", "1"})
                .exit_status,
            0);
  EXPECT_TRUE(e2e::WaitFor([&] { return browser.Run(badge) == kRed; }))
      << browser.Run(badge).dump() << web.Logs();
  EXPECT_TRUE(e2e::WaitFor([&] {
    return browser.Run("return document.querySelectorAll('#timeline circle').length;") > 0;
  }));

  // The prediction controls set through the API: poll device 4 every 7th tick.
  browser.Run(
      "const row = document.querySelector('tr[data-device=\"4\"]');"
      "row.querySelector('input[type=number]').value = '7';"
      "row.querySelector('td.control button').click();");
  EXPECT_TRUE(e2e::WaitFor([&] {
    json drive;
    return web.Get("/redfish/v1/Systems/1/Storage/2/Drives/4", web.read_token(), &drive) == 200 &&
           drive["Oem"]["Varnell"]["PredictionControl"]["PollInterval"] == 7;
  }));

  std::filesystem::create_directories(DMIWEB_ARTIFACTS);
  std::ofstream(std::filesystem::path(DMIWEB_ARTIFACTS) / "dmiweb-page.png", std::ios::binary)
      << browser.Screenshot();
  std::vector<std::string> errors = browser.ConsoleErrors();
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);

  // With a read token the page offers no control.
  browser.Run("sessionStorage.clear();");
  browser.Navigate("http://127.0.0.1:" + std::to_string(web.port()) +
                   "/#token=" + web.read_token());
  EXPECT_TRUE(e2e::WaitFor([&] {
    return browser.Run(rows) == json(devices) &&
           browser.Run(
               "return Array.from(document.querySelectorAll('td.control'))"
               ".filter(c => !c.hidden && c.querySelector('button')).length;") == 0;
  }));
  // The console is really read: an error made now shows up (the log is taken as it is read).
  browser.Run("console.error('dmiweb-probe');");
  EXPECT_TRUE(e2e::WaitFor([&] {
    for (const std::string& error : browser.ConsoleErrors()) {
      if (error.find("dmiweb-probe") != std::string::npos) return true;
    }
    return false;
  }));

  // dmisl goes away: the page says that what it shows is not current, and recovers by itself.
  const std::string stale =
      "return document.body.dataset.stale === 'true' && "
      "document.getElementById('problems').textContent.startsWith('Not current');";
  ASSERT_EQ(web.system().StopServiceLayer(), 0);
  EXPECT_TRUE(e2e::WaitFor([&] { return browser.Run(stale) == true; }))
      << browser.Run("return document.getElementById('problems').textContent;").dump();
  ASSERT_TRUE(web.system().StartServiceLayer());
  EXPECT_TRUE(e2e::WaitFor([&] {
    return browser.Run("return document.body.dataset.stale === undefined;") == true &&
           browser.Run(rows) == json(devices);
  })) << web.Logs();
}

}  // namespace
}  // namespace dmiweb_testing
