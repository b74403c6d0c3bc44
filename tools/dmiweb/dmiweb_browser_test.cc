// The page in a real headless browser, driven through WebDriver: it shows every device, and
// the predicting disk's badge turns red when its event arrives, with no console error; at 512
// disks the first screen says which predict, and the list and topology stay usable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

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

// Why the browser cannot run here, or empty.
std::string SkipReason() {
#ifdef DMIWEB_SANITIZED
  return "the browser test runs in the release build only (NTORSA_SANITIZE is set)";
#endif
  if (::access(kChromium, X_OK) != 0 || ::access(kChromedriver, X_OK) != 0) {
    return "chromium and chromium-driver are not installed";
  }
  return "";
}

void SaveScreenshot(Browser& browser, const std::string& name) {
  std::filesystem::create_directories(DMIWEB_ARTIFACTS);
  std::ofstream(std::filesystem::path(DMIWEB_ARTIFACTS) / name, std::ios::binary)
      << browser.Screenshot();
}

TEST(DmiwebBrowserTest, ThePageShowsEveryDeviceAndTheFailingDiskTurnsRed) {
  if (std::string skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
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

  SaveScreenshot(browser, "dmiweb-page.png");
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

// 16 adapters of 32 disks, every disk watched; only the disks numbered in `predicting` (in
// the order of the description, from 1) predict their failure, at their first poll.
std::string LargeMachine(const std::set<int>& predicting) {
  std::string text = "drives = [\"C\"]\n\n";
  const int targets[] = {0, 1, 2, 3, 4, 5, 6, 8};  // 7 is the adapter's own
  int drive = 1;
  for (int port = 0; port < 16; ++port) {
    text += "[[port]]\nnumber = " + std::to_string(port) + "\ndriver = \"" +
            (port % 2 == 0 ? "varmini" : "var_hi") +
            "\"\n\n[port.adapter]\nchip_id = 0x8F\nchip_revision = 0x01\nport_value = 2\n"
            "max_rate = 40\ndata_width = 16\ndriver_version = \"var_hi-4.1\"\ntargets = [";
    for (int t = 0; t < 8; ++t) {
      text += (t ? ", " : "") + std::string("{ id = ") + std::to_string(targets[t]) +
              ", period = 25, width = 16 }";
    }
    text += "]\n\n";
    for (int unit = 0; unit < 32; ++unit, ++drive) {
      char serial[32];
      std::snprintf(serial, sizeof serial, "VB%02d%02d%d%05d", port, targets[unit / 4], unit % 4,
                    drive);
      text += "[[port.unit]]\ntarget = " + std::to_string(targets[unit / 4]) +
              "\nlun = " + std::to_string(unit % 4) +
              "\ntype = \"disk\"\nvendor = \"VARNELL\"\nproduct = \"VB-2040W\"\n"
              "revision = \"1.10\"\nserial = \"" +
              serial + "\"\nblocks = 8388608\nnames = [\"PhysicalDrive" + std::to_string(drive) +
              "\"]\nexceptions = { dexcpt = true, mrie = 0 }\n" +
              (predicting.count(drive) ? "predict_from_sense = 1\n" : "") + "\n";
    }
  }
  return text;
}

// Looks again every 100 ms until condition holds, for at most `limit`.
bool WaitUpTo(std::chrono::seconds limit, const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(DmiwebBrowserTest, AtFiveHundredDisksTheFirstScreenSaysWhichPredict) {
  if (std::string skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
  WebUnderTest web;
  std::filesystem::path machine = web.system().state() / "machine-512.toml";
  std::ofstream(machine) << LargeMachine({40, 299});
  ::setenv("NTORSA_MACHINE", machine.c_str(), 1);
  ASSERT_TRUE(web.Start()) << web.Logs();
  ::unsetenv("NTORSA_MACHINE");
  // Until both disks have predicted: their devices, found by serial number.
  json overview;
  std::vector<json> failing;
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(120),
                       [&] {
                         failing.clear();
                         if (web.Get("/dmiweb/overview", web.read_token(), &overview) != 200)
                           return false;
                         for (const json& device : overview["devices"]) {
                           if (device["failurePredicted"] == true) failing.push_back(device);
                         }
                         return overview["devices"].size() == 512 && failing.size() == 2;
                       }))
      << overview["devices"].size() << " devices, " << failing.size() << " failing\n"
      << web.Logs();
  std::set<std::string> failing_serials;
  for (const json& device : failing) failing_serials.insert(device["serial"].get<std::string>());
  EXPECT_EQ(failing_serials, (std::set<std::string>{"VB0101300040", "VB0902200299"}));

  Browser browser(web.system().state());
  std::string why;
  ASSERT_TRUE(browser.Start(&why)) << why;
  browser.Navigate("http://127.0.0.1:" + std::to_string(web.port()) +
                   "/#token=" + web.read_token());
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(60), [&] {
    return browser.Run("return document.querySelectorAll('#failing li').length;") == 2;
  })) << browser.Run("return document.getElementById('summary').textContent;").dump();

  // The first screen: the count, and each failing disk's address, serial and model with a
  // link to its row, all above the fold.
  EXPECT_EQ(browser.Run("return document.getElementById('summary').textContent;"),
            "2 of 512 devices predict their failure");
  json items = browser.Run(
      "return Array.from(document.querySelectorAll('#failing li')).map(li => ({"
      "  text: li.textContent, href: li.querySelector('a').getAttribute('href'),"
      "  bottom: li.getBoundingClientRect().bottom, screen: window.innerHeight}));");
  ASSERT_EQ(items.size(), 2u) << items.dump();
  for (std::size_t i = 0; i < failing.size(); ++i) {
    const json& device = failing[i];
    const json& item = items[i];
    std::string text = item["text"];
    EXPECT_EQ(item["href"], "#device-" + std::to_string(device["id"].get<int>()));
    for (const char* field : {"address", "serial", "model"}) {
      std::string value = device[field];
      EXPECT_FALSE(value.empty()) << field;
      EXPECT_NE(text.find(value), std::string::npos) << field << " in " << text;
    }
    EXPECT_LT(item["bottom"].get<double>(), item["screen"].get<double>()) << text;
  }
  // Controllers roll up the worst health of their devices.
  std::set<int> failing_controllers;
  for (const json& device : failing) failing_controllers.insert(device["controller"].get<int>());
  json rollup = browser.Run(
      "return Array.from(document.querySelectorAll('#controllers tbody tr')).map(r => ["
      "  Number(r.dataset.controller), r.querySelector('.badge').dataset.health]);");
  ASSERT_EQ(rollup.size(), 16u) << rollup.dump();
  for (const json& row : rollup) {
    bool worst = failing_controllers.count(row[0].get<int>()) != 0;
    EXPECT_EQ(row[1], worst ? "Critical" : "OK") << row.dump();
  }
  // The topology starts collapsed: the device list follows within a few screens.
  EXPECT_EQ(browser.Run("return document.querySelectorAll('#topology details[open]').length;"), 0);
  SaveScreenshot(browser, "dmiweb-512-first-screen.png");

  // A link brings its disk's row into view.
  int far = failing[1]["id"];
  // Events keep redrawing the table meanwhile; the row must stay in view and highlighted.
  browser.Run("document.querySelectorAll('#failing a')[1].click();");
  json target;
  EXPECT_TRUE(WaitUpTo(std::chrono::seconds(30), [&] {
    target = browser.Run("const r = document.getElementById('device-" + std::to_string(far) +
                         "').getBoundingClientRect(); return [r.top >= 0 && r.bottom <= "
                         "window.innerHeight, document.getElementById('device-" +
                         std::to_string(far) + "').classList.contains('highlight')];");
    return target == json::array({true, true});
  })) << target.dump();
  browser.Run("document.getElementById('device-filter').dispatchEvent(new Event('input'));");
  EXPECT_EQ(browser.Run("return document.getElementById('device-" + std::to_string(far) +
                        "').classList.contains('highlight');"),
            true)
      << "a redraw drops the highlight";
  SaveScreenshot(browser, "dmiweb-512-failing-row.png");

  // Filters: a serial finds one row; "predicting failure" the two.
  const std::string visible =
      "return Array.from(document.querySelectorAll('#devices tbody tr'))"
      ".filter(r => !r.hidden).map(r => Number(r.dataset.device));";
  std::string serial = failing[1]["serial"];
  browser.Run("const f = document.getElementById('device-filter'); f.value = '" + serial +
              "'; f.dispatchEvent(new Event('input'));");
  EXPECT_EQ(browser.Run(visible), json::array({far}));
  browser.Run(
      "const f = document.getElementById('device-filter'); f.value = '';"
      "f.dispatchEvent(new Event('input'));"
      "const h = document.getElementById('health-filter'); h.value = 'failing';"
      "h.dispatchEvent(new Event('change'));");
  EXPECT_EQ(browser.Run(visible), json::array({failing[0]["id"], failing[1]["id"]}));
  SaveScreenshot(browser, "dmiweb-512-filtered.png");
  // Sorted by health, worst first, the failing disks lead the whole list.
  browser.Run(
      "const h = document.getElementById('health-filter'); h.value = '';"
      "h.dispatchEvent(new Event('change'));"
      "const th = document.querySelector('#devices th[data-sort=health]'); th.click(); "
      "th.click();");
  json sorted = browser.Run(visible);
  ASSERT_EQ(sorted.size(), 512u);
  EXPECT_EQ((std::set<int>{sorted[0], sorted[1]}),
            (std::set<int>{failing[0]["id"], failing[1]["id"]}));
  EXPECT_EQ(browser.Run("return document.querySelector('#devices th[data-sort=health]')"
                        ".getAttribute('aria-sort');"),
            "descending");

  // One controller opens to its tree (host bus port, controller, SCSI port, 32 devices), and
  // closes again.
  int controller = *failing_controllers.begin();
  const std::string details = "document.querySelector('#topology details[data-controller=\"" +
                              std::to_string(controller) + "\"]')";
  browser.Run(details + ".querySelector('summary').click();");
  EXPECT_TRUE(e2e::WaitFor([&] {
    return browser.Run("const d = " + details +
                       "; return d.open && d.querySelectorAll('rect.box').length;") == 35;
  })) << browser.Run("return " + details + ".querySelectorAll('rect.box').length;").dump();
  browser.Run(details + ".scrollIntoView();");
  SaveScreenshot(browser, "dmiweb-512-controller-open.png");
  browser.Run(details + ".querySelector('summary').click();");
  EXPECT_EQ(browser.Run("return " + details + ".open;"), false);

  std::vector<std::string> errors = browser.ConsoleErrors();
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace dmiweb_testing
