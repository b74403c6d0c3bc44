// dmiweb as a Redfish client meets it: what answers before a login, the declared types and
// their properties, sessions, Basic authentication, the chassis drives and subscriptions, in
// front of the real dmisl and service on the default machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tools/dmiweb/redfish_schema.h"
#include "tools/dmiweb/testing/web_under_test.h"

namespace dmiweb_testing {
namespace {

using ::testing::HasSubstr;

// A request that gets no HTTP reply leaves status at -1 and the other members empty, so it cannot
// pass for a real status code. The payload is kept twice: text is the raw body, for XML such as
// $metadata, and body is the same bytes parsed as JSON.
struct Answer {
  int status = -1;
  json body;
  std::string text;
  httplib::Headers headers;
  // A missing header reads as an empty string, so comparing with "" is how the tests check that a
  // header was not sent. httplib looks header names up without regard to case.
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

Answer Send(const WebUnderTest& web, const std::string& method, const std::string& path,
            const httplib::Headers& headers, const std::string& body = "") {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  // Requests without a body carry no Content-Type; every body the tests do send is labelled JSON,
  // even one of the wrong shape such as "[1]".
  if (!body.empty()) {
    request.body = body;
    request.set_header("Content-Type", "application/json");
  }
  Answer answer;
  auto result = web.Client()->send(request);
  if (!result) return answer;
  answer.status = result->status;
  answer.text = result->body;
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing, so Send also serves XML and empty 204 replies.
  answer.body = json::parse(result->body, nullptr, false);
  answer.headers = result->headers;
  return answer;
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The request body that opens a session. Building it through json leaves the quoting and escaping
// to the library; the password is where the token goes.
std::string Login(const std::string& user, const std::string& password) {
  return json{{"UserName", user}, {"Password", password}}.dump();
}

class DmiwebRedfishTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use web_
  // without checking that it started.
  void SetUp() override { ASSERT_TRUE(web_.Start({"--refresh", "600"})) << web_.Logs(); }
  WebUnderTest web_;
};

TEST_F(DmiwebRedfishTest, WhatAClientNeedsBeforeItLogsInAnswersWithoutAToken) {
  for (const char* path : {"/redfish", "/redfish/v1", "/redfish/v1/", "/redfish/v1/odata",
                           "/redfish/v1/$metadata", dmiweb::redfish::kOemSchemaPath}) {
    SCOPED_TRACE(path);
    Answer answer = Send(web_, "GET", path, {});
    EXPECT_EQ(answer.status, 200);
    // A challenge here would make a client ask for a login before it has found where the sessions
    // are.
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "");
  }
  Answer root = Send(web_, "GET", "/redfish/v1", {});
  EXPECT_EQ(root.Header("OData-Version"), "4.0");
  EXPECT_EQ(root.body["RedfishVersion"], "1.15.0");
  EXPECT_EQ(root.body["Links"]["Sessions"]["@odata.id"], "/redfish/v1/SessionService/Sessions");
  // The pattern asks for version 5 (the digit that opens the third group) and the RFC variant (8,
  // 9, a or b opening the fourth). Version 5 is computed from a name, not drawn at random, which
  // is what lets a second run arrive at the same value.
  EXPECT_TRUE(std::regex_match(root.body["UUID"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << root.body["UUID"];
  // The same host, another run: the same UUID.
  std::string log;
  // The second dmiweb runs beside the first on a port of its own; web_ keeps talking to the first
  // one, as the requests further down rely on.
  int other = web_.StartWeb({}, &log);
  ASSERT_GT(other, 0) << log;
  httplib::Client client("127.0.0.1", other);
  auto again = client.Get("/redfish/v1");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["UUID"], root.body["UUID"]);

  // Everything else still needs credentials.
  for (const char* path : {"/redfish/v1/Systems", "/redfish/v1/SessionService/Sessions",
                           "/redfish/v1/Chassis/1/Drives/4"}) {
    EXPECT_EQ(Send(web_, "GET", path, {}).status, 401) << path;
  }
}

// Every resource the service root leads to, by path (fragments left out).
std::map<std::string, json> Crawl(const WebUnderTest& web, const std::string& token) {
  // Breadth first from the service root: seen holds the finished paths with their bodies, next
  // those still to fetch. Paths are compared as plain strings, so two spellings of one resource
  // would count as two.
  std::map<std::string, json> seen;
  std::deque<std::string> next = {"/redfish/v1"};
  // The cap on seen ends the walk even if the links kept leading to new paths.
  while (!next.empty() && seen.size() < 400) {
    std::string path = next.front();
    next.pop_front();
    // A path can be queued several times before its first visit, since links only leaves out what
    // is already in seen; the repeats are dropped here.
    if (seen.count(path)) continue;
    Answer answer = Send(web, "GET", path, Bearer(token));
    // A failed fetch is reported and the walk goes on; the ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_EQ(answer.status, 200) << path;
    seen[path] = answer.body;
    // Held in a std::function because the lambda calls itself. It descends through every object
    // and array, so links nested deep in Links or Oem are found as well as the top-level ones.
    std::function<void(const json&)> links = [&](const json& value) {
      if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
          if (key == "@odata.id" && member.is_string()) {
            std::string link = member;
            if (link.find('#') == std::string::npos && !seen.count(link)) next.push_back(link);
          }
          links(member);
        }
      } else if (value.is_array()) {
        for (const json& member : value) links(member);
      }
    };
    links(answer.body);
  }
  return seen;
}

// Each property of `value` that the declared type of its object has no row for, by path; an
// object with an @odata.type of its own is judged by its own type's rows.
void Unlisted(const json& value, const dmiweb::redfish::SchemaType* type, const std::string& at,
              std::set<std::string>* types, std::vector<std::string>* out) {
  if (value.is_array()) {
    // Members keep the path of their array, without an index: a property X of Items[0] is looked
    // up as Items/X.
    for (const json& member : value) Unlisted(member, type, at, types, out);
    return;
  }
  if (!value.is_object()) return;
  std::string prefix = at;
  if (value.contains("@odata.type")) {
    std::string name = value["@odata.type"];
    types->insert(name);
    // From here down the object's own type applies, and prefix is cleared because the rows of a
    // type count their paths from that type's top. Without the reset, an embedded typed object
    // would be looked up under its parent's path.
    type = dmiweb::redfish::FindSchemaType(name);
    if (!type) {
      out->push_back(at + " declares " + name + ", which dmiweb has no row of");
      // With no rows to compare against, nothing below can be judged, so the unknown type is
      // reported once.
      return;
    }
    prefix.clear();
  }
  for (const auto& [key, member] : value.items()) {
    if (key.find('@') != std::string::npos) continue;  // annotations
    // The path grows through nested objects that declare no type: LocationType inside PartLocation
    // inside PhysicalLocation becomes PhysicalLocation/PartLocation/LocationType.
    std::string path = prefix.empty() ? key : prefix + "/" + key;
    const auto& rows = type->properties;
    if (std::none_of(rows.begin(), rows.end(), [&](const std::string& row) {
          return dmiweb::redfish::PropertyPath(row) == path;
        })) {
      out->push_back(path + " is not a property dmiweb lists for " + type->type);
      // An unlisted object is reported once, without a further line for each property inside it.
      continue;
    }
    // An object holding nothing but @odata.id is a reference to another resource and has no
    // property of its own to check.
    if (!(member.is_object() && member.size() == 1 && member.contains("@odata.id"))) {
      Unlisted(member, type, path, types, out);
    }
  }
}

TEST_F(DmiwebRedfishTest, EveryAnswerHoldsOnlyWhatItsDeclaredTypeVersionHas) {
  auto resources = Crawl(web_, web_.read_token());
  // These guard the crawl itself: were a link to go missing, the resources behind it would drop
  // out of the check below unnoticed.
  for (const char* path : {"/redfish/v1/Chassis/1/Drives/4", "/redfish/v1/Managers/1",
                           "/redfish/v1/Systems/1/Storage/2/Controllers/1"}) {
    EXPECT_TRUE(resources.count(path)) << path << " is not reached from the service root";
  }
  // The history and the stream are reached by their documented paths.
  resources["events"] =
      Send(web_, "GET", "/redfish/v1/EventService/Events", Bearer(web_.read_token())).body;
  std::set<std::string> types;
  std::vector<std::string> unlisted;
  for (const auto& [path, body] : resources) {
    EXPECT_TRUE(body.contains("@odata.type")) << path;
    // No type is passed in at the top: each body is expected to declare its own, which Unlisted
    // then looks up.
    Unlisted(body, nullptr, path, &types, &unlisted);
  }
  EXPECT_THAT(unlisted, ::testing::IsEmpty());

  // $metadata names every schema and version used.
  std::string metadata = Send(web_, "GET", "/redfish/v1/$metadata", {}).text;
  for (const std::string& type : types) {
    // Takes off the leading '#' and the last dotted part: "#Drive.v1_0_0.Drive" has its last dot
    // at 13, so 12 characters from 1 give "Drive.v1_0_0", the namespace that $metadata has to
    // include.
    std::string versioned = type.substr(1, type.rfind('.') - 1);
    EXPECT_THAT(metadata, HasSubstr("<edmx:Include Namespace=\"" + versioned + "\"/>")) << type;
  }
  EXPECT_THAT(metadata, HasSubstr("Uri=\"/redfish/v1/Schemas/VarnellDmiweb_v1.xml\""));
  std::string oem = Send(web_, "GET", "/redfish/v1/Schemas/VarnellDmiweb_v1.xml", {}).text;
  for (const dmiweb::redfish::SchemaType& type : dmiweb::redfish::SchemaTypes()) {
    // Types that name a file are left out; the others have to be defined in the schema dmiweb
    // serves itself.
    if (!type.file.empty()) continue;
    std::string name = type.type.substr(type.type.rfind('.') + 1);
    // The text matches both EntityType and ComplexType elements, and the closing quote keeps a
    // longer name with the same start from counting.
    EXPECT_THAT(oem, HasSubstr("Type Name=\"" + name + "\"")) << type.type;
  }
}

TEST_F(DmiwebRedfishTest, DrivesLiveUnderTheChassisAndKeepTheirOldPath) {
  Answer drive = Send(web_, "GET", "/redfish/v1/Chassis/1/Drives/4", Bearer(web_.read_token()));
  ASSERT_EQ(drive.status, 200);
  Answer old =
      Send(web_, "GET", "/redfish/v1/Systems/1/Storage/2/Drives/4", Bearer(web_.read_token()));
  EXPECT_EQ(old.body, drive.body);
  EXPECT_EQ(Send(web_, "GET", "/redfish/v1/Systems/1/Storage/1/Drives/4", Bearer(web_.read_token()))
                .status,
            404)
      << "a drive is found under its own Storage only";
  EXPECT_EQ(drive.body["Links"]["Storage"]["@odata.id"], "/redfish/v1/Systems/1/Storage/2");
  EXPECT_EQ(drive.body["Links"]["Chassis"]["@odata.id"], "/redfish/v1/Chassis/1");
  EXPECT_EQ(drive.body["Protocol"], "OEM");
  EXPECT_EQ(drive.body["Oem"]["Varnell"]["Protocol"], "SCSI");
  EXPECT_EQ(drive.body["PhysicalLocation"]["PartLocation"]["LocationType"], "Bay");
  EXPECT_EQ(drive.body["PhysicalLocation"]["PartLocation"]["LocationOrdinalValue"], 0);
  // Fatal, because the next check indexes the first identifier.
  ASSERT_EQ(drive.body["Identifiers"].size(), 1u) << "the disk reports a serial number";
  EXPECT_EQ(drive.body["Identifiers"][0]["DurableNameFormat"], "UUID");

  Answer storage = Send(web_, "GET", "/redfish/v1/Systems/1/Storage/2", Bearer(web_.read_token()));
  EXPECT_THAT(storage.body["Drives"].dump(), HasSubstr("/redfish/v1/Chassis/1/Drives/4"));
  Answer controller =
      Send(web_, "GET", "/redfish/v1/Systems/1/Storage/2/Controllers/1", Bearer(web_.read_token()));
  ASSERT_EQ(controller.status, 200);
  // The controller appears twice, embedded in its Storage and as a resource of its own; the two
  // have to agree.
  json member = storage.body["StorageControllers"][0];
  for (const char* property : {"Manufacturer", "Model", "FirmwareVersion", "SpeedGbps"}) {
    EXPECT_EQ(controller.body[property], member[property]) << property;
  }

  // Both paths set, and answer the drive as it then stands.
  const std::string body = R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":31}}}})";
  // The two paths set different values, 31 and then 30, so each answer shows the effect of its own
  // PATCH and not a leftover of the other.
  Answer set =
      Send(web_, "PATCH", "/redfish/v1/Chassis/1/Drives/4", Bearer(web_.write_token()), body);
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(set.body["Oem"]["Varnell"]["PredictionControl"]["PollInterval"], 31);
  Answer reset =
      Send(web_, "PATCH", "/redfish/v1/Systems/1/Storage/2/Drives/4", Bearer(web_.write_token()),
           R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":30}}}})");
  EXPECT_EQ(reset.body["Oem"]["Varnell"]["PredictionControl"]["PollInterval"], 30);

  std::string log;
  // The option is fixed when dmiweb starts, so it takes another instance; that one accepts the
  // same read token.
  int port = web_.StartWeb({"--no-storage-controllers"}, &log);
  ASSERT_GT(port, 0) << log;
  httplib::Client client("127.0.0.1", port);
  auto without = client.Get("/redfish/v1/Systems/1/Storage/2", Bearer(web_.read_token()));
  ASSERT_TRUE(without);
  json lean = json::parse(without->body);
  EXPECT_FALSE(lean.contains("StorageControllers"));
  EXPECT_TRUE(lean.contains("Controllers"));
}

TEST_F(DmiwebRedfishTest, ASessionIsOpenedWithATokenAndEndsWithIt) {
  const std::string sessions = "/redfish/v1/SessionService/Sessions";
  // The first case is well formed but its password is no token, hence 401. The others fail on
  // their shape, hence 400, even where the password is a valid token.
  struct {
    std::string body;
    int status;
  } refused[] = {
      {Login("admin", "not-a-token"), 401},
      {Login("", web_.read_token()), 400},
      {json{{"UserName", "admin"}}.dump(), 400},
      {json{{"UserName", "admin"}, {"Password", web_.read_token()}, {"Role", "x"}}.dump(), 400},
      {"[1]", 400},
  };
  for (const auto& c : refused) {
    Answer answer = Send(web_, "POST", sessions, {}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.Header("X-Auth-Token"), "") << c.body;
  }

  // A write token opens a session that reads: logins only read unless told otherwise.
  Answer opened = Send(web_, "POST", sessions, {}, Login("admin", web_.write_token()));
  ASSERT_EQ(opened.status, 201) << opened.text;
  std::string token = opened.Header("X-Auth-Token");
  std::string location = opened.Header("Location");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(opened.body["UserName"], "admin");
  EXPECT_TRUE(opened.body["Password"].is_null());
  httplib::Headers session = {{"X-Auth-Token", token}};
  EXPECT_EQ(Send(web_, "GET", "/redfish/v1/Chassis/1/Drives/4", session).status, 200);
  // 403 and not 401: the session is recognised but may not write, although a write token opened
  // it.
  EXPECT_EQ(Send(web_, "PATCH", "/redfish/v1/Chassis/1/Drives/4", session,
                 R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":7}}}})")
                .status,
            403);
  Answer listed = Send(web_, "GET", sessions, session);
  EXPECT_THAT(listed.body["Members"].dump(), HasSubstr(location));

  // Ended by its own DELETE; another one ends when its token leaves the token file.
  EXPECT_EQ(Send(web_, "DELETE", location, session).status, 204);
  EXPECT_EQ(Send(web_, "GET", "/redfish/v1/Systems", session).status, 401);

  auto made = ntorsa_testing::RunProgram({DMIWEB, "token", "add", "read", "--note", "brief"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // The new token is the first line that the command prints.
  std::string brief = made.out.substr(0, made.out.find('\n'));
  Answer second;
  // The token was added by a separate program while dmiweb was running, so the login is repeated
  // until it is accepted; second keeps the last answer.
  ASSERT_TRUE(e2e::WaitFor([&] {
    second = Send(web_, "POST", sessions, {}, Login("ops", brief));
    return second.status == 201;
  }));
  httplib::Headers other = {{"X-Auth-Token", second.Header("X-Auth-Token")}};
  auto file = web_.system().state() / "dmiweb-tokens";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Cuts out the whole line that ends in the note. In "aaa\nbbb brief\n", at is 7 and the newline
  // before it is at 3, so begin is 4 and 7 + 7 - 4 = 10 characters go, the line's own newline
  // included (" brief\n" is 7 long). If no newline precedes it, the line is the first and begin is
  // 0.
  std::size_t at = text.find(" brief\n");
  ASSERT_NE(at, std::string::npos);
  std::size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  text.erase(begin, at + 7 - begin);
  // The temporary stream closes at the end of the statement, so the shortened file is fully
  // written before the wait begins.
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_TRUE(
      e2e::WaitFor([&] { return Send(web_, "GET", "/redfish/v1/Systems", other).status == 401; }));
}

TEST_F(DmiwebRedfishTest, BasicAuthenticationAndWritingLoginsOnlyWhenAllowed) {
  auto basic = [](const std::string& user, const std::string& password) {
    // httplib returns the header as a name and value pair; only the value is used.
    return httplib::Headers{
        {"Authorization", httplib::make_basic_authentication_header(user, password).second}};
  };
  const std::string drive = "/redfish/v1/Chassis/1/Drives/4";
  const std::string set = R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":30}}}})";
  // The token is valid, so the refusal comes from Basic authentication being off by default.
  EXPECT_EQ(Send(web_, "GET", drive, basic("admin", web_.read_token())).status, 401);

  std::string log;
  int port = web_.StartWeb({"--basic-auth", "--login-rights", "write"}, &log);
  ASSERT_GT(port, 0) << log;
  httplib::Client client("127.0.0.1", port);
  struct {
    std::string password;
    // The user name is the same throughout, so only the token decides. --login-rights write lets a
    // login write but does not lift a read token above its own rights: it still gets 403.
    int get, patch;
  } cases[] = {{web_.read_token(), 200, 403}, {web_.write_token(), 200, 200}, {"guess", 401, 401}};
  for (const auto& c : cases) {
    auto got = client.Get(drive, basic("admin", c.password));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.get);
    if (c.get == 401) {
      EXPECT_THAT(got->get_header_value("WWW-Authenticate"), HasSubstr("Basic"));
    }
    auto patched = client.Patch(drive, basic("admin", c.password), set, "application/json");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->status, c.patch);
  }
}

TEST_F(DmiwebRedfishTest, SubscribersOnThisHostGetTheEvents) {
  // The subscriber: a server on 127.0.0.1 that keeps what it is sent.
  httplib::Server receiver;
  // The handler runs on the server's threads while the test reads received from its own, so both
  // take this lock.
  std::mutex mutex;
  std::vector<json> received;
  receiver.Post("/events", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    received.push_back(json::parse(request.body, nullptr, false));
    response.status = 204;
  });
  // Binding comes before the thread starts, so the port is already known for the destination
  // address.
  int port = receiver.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { receiver.listen_after_bind(); });

  const std::string subscriptions = "/redfish/v1/EventService/Subscriptions";
  auto subscribe = [&](const std::string& destination, const std::string& token) {
    // The Context given here has to come back in each delivered event, which is checked below.
    return Send(
        web_, "POST", subscriptions, Bearer(token),
        json{{"Destination", destination}, {"Protocol", "Redfish"}, {"Context", "ops"}}.dump());
  };
  std::string here = "http://127.0.0.1:" + std::to_string(port) + "/events";
  struct {
    std::string destination;
    int status;
  } refused[] = {{"http://192.0.2.7/events", 400},
                 {"ftp://127.0.0.1/x", 400},
                 {"http://user@127.0.0.1/x", 400},
                 {"127.0.0.1/x", 400},
                 {"http://example.com/x", 400}};
  // Sent with the write token, so the 400 is about the destination and not about rights; the read
  // token's 403 after it uses a good destination for the same reason.
  for (const auto& c : refused) {
    EXPECT_EQ(subscribe(c.destination, web_.write_token()).status, c.status) << c.destination;
  }
  EXPECT_EQ(subscribe(here, web_.read_token()).status, 403);
  Answer added = subscribe(here, web_.write_token());
  ASSERT_EQ(added.status, 201) << added.text;
  EXPECT_EQ(added.body["Destination"], here);

  // The predicting disk let loose: its event reaches the subscriber.
  ASSERT_EQ(Send(web_, "PATCH", "/redfish/v1/Chassis/1/Drives/" + std::to_string(kPredictingDevice),
                 Bearer(web_.write_token()),
                 R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":1}}}})")
                .status,
            200);
  // The lock is taken anew for each look and released between them, so the handler can store an
  // event while the test waits.
  EXPECT_TRUE(e2e::WaitFor([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  })) << web_.Logs();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(received.empty());
    // Only the first delivery is examined, since more may have arrived by now.
    EXPECT_EQ(received[0]["Context"], "ops");
    EXPECT_EQ(received[0]["Events"][0]["MessageId"], "Varnell.1.0.FailurePredicted");
  }
  EXPECT_EQ(Send(web_, "DELETE", added.Header("Location"), Bearer(web_.write_token())).status, 204);
  EXPECT_EQ(Send(web_, "GET", added.Header("Location"), Bearer(web_.read_token())).status, 404);
  // stop makes listen_after_bind return, which lets join finish. The thread has to end before
  // receiver, mutex and received go out of scope, as it uses them by reference.
  receiver.stop();
  serving.join();
}

// Stands outside the fixture because the limit has to be given when dmiweb starts.
TEST(DmiwebSubscriptionLimitTest, SubscriptionsAreBounded) {
  WebUnderTest web;
  ASSERT_TRUE(web.Start({"--max-subscriptions", "1"})) << web.Logs();
  auto subscribe = [&] {
    return Send(web, "POST", "/redfish/v1/EventService/Subscriptions", Bearer(web.write_token()),
                json{{"Destination", "http://127.0.0.1:9/x"}, {"Protocol", "Redfish"}}.dump())
        .status;
  };
  EXPECT_EQ(subscribe(), 201);
  // The first subscription is not deleted, so the limit of 1 is already reached.
  EXPECT_EQ(subscribe(), 400);
}

}  // namespace
}  // namespace dmiweb_testing
