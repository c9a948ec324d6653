// Webhook subscriptions: create, list, delete, and the latest delivery attempts.
#include <boost/json.hpp>

#include "api/handler.h"
#include "api/plan_catalogue.h"
#include "api/plan_middleware.h"
#include "api/webhook_rules.h"
#include "db/webhooks.h"
#include "json/writer.h"

namespace halvorin::api {

namespace {

constexpr int64_t kDefaultAttemptLimit = 20;
constexpr int64_t kMaxAttemptLimit = 100;

// What a create request asks for, once read and checked.
struct WebhookRequest {
  // The text as sent; the lower-cased parts ParseWebhookURL returns do not replace it.
  std::string url;
  // Known event names without duplicates, in the order first given; never empty after a successful
  // read.
  std::vector<std::string> events;
  // A field stays empty when its member is absent, null or an empty string.
  db::WebhookFilter filter;
};

// Reads {"url", "events", "filter"}; the error names what is wrong. The URL is
// only read here: CheckWebhookURL judges where it leads.
Result<WebhookRequest> readWebhookRequest(std::string_view body) {
  // This overload reports malformed JSON through `ec` instead of throwing, so bad input ends as an
  // ordinary error.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return Error{"invalid request body: a JSON object is required"};
  const boost::json::object& obj = parsed.get_object();
  WebhookRequest req;
  // Runs before the values are read, so a misspelt {"ulr": "..."} is told of the unknown member
  // and not that the url is missing.
  for (const auto& member : obj) {
    const std::string_view key = member.key();
    if (key != "url" && key != "events" && key != "filter") {
      return Error{"unknown member \"" + std::string(key) + "\""};
    }
  }
  const auto* url = obj.if_contains("url");
  if (url == nullptr || !url->is_string()) return Error{"url: required"};
  req.url = std::string(url->get_string());

  const auto* events = obj.if_contains("events");
  if (events == nullptr || !events->is_array() || events->get_array().empty()) {
    return Error{"events: at least one event is required"};
  }
  for (const auto& e : events->get_array()) {
    // The element may be of any JSON type, so the message serializes it: 5 gives "unknown event
    // 5", a string appears in quotes.
    if (!e.is_string() || !IsWebhookEvent(e.get_string())) {
      return Error{"events: unknown event " + boost::json::serialize(e)};
    }
    std::string name(e.get_string());
    // Repeated names are kept once. The list cannot outgrow kWebhookEvents, so a linear search is
    // enough.
    if (std::find(req.events.begin(), req.events.end(), name) == req.events.end()) {
      req.events.push_back(std::move(name));
    }
  }

  // A null filter is treated like an absent one.
  if (const auto* filter = obj.if_contains("filter"); filter != nullptr && !filter->is_null()) {
    if (!filter->is_object()) return Error{"filter: must be an object"};
    for (const auto& member : filter->get_object()) {
      const std::string_view key = member.key();
      std::string* field = key == "cnpj"       ? &req.filter.CNPJ
                           : key == "ticker"   ? &req.filter.Ticker
                           : key == "category" ? &req.filter.Category
                                               : nullptr;
      // The name is checked before the value: {"foo": null} is refused, while {"ticker": null} is
      // accepted and leaves the field empty.
      if (field == nullptr) return Error{"filter: unknown member \"" + std::string(key) + "\""};
      if (member.value().is_null()) continue;
      if (!member.value().is_string()) {
        return Error{"filter." + std::string(key) + ": must be a string"};
      }
      *field = std::string(member.value().get_string());
    }
  }
  return req;
}

// Empty fields are left out, so a subscription without a filter shows {}.
void encodeFilter(json::Writer& w, const db::WebhookFilter& f) {
  w.BeginObject()
      .FieldIfNotEmpty("cnpj", f.CNPJ)
      .FieldIfNotEmpty("ticker", f.Ticker)
      .FieldIfNotEmpty("category", f.Category)
      .EndObject();
}

// {"id", "url", "events", "filter"[, "secret"], "created_at"}
void encodeWebhook(json::Writer& w, const db::Webhook& h, bool with_secret) {
  w.BeginObject().Field("id", h.ID).Field("url", h.URL).Key("events").BeginArray();
  for (const auto& e : h.Events) w.String(e);
  w.EndArray().Key("filter");
  encodeFilter(w, h.Filter);
  // CreateWebhook passes true and ListWebhooks false, so among these routes the secret is shown
  // only in the answer to the creation.
  if (with_secret) w.Field("secret", h.Secret);
  w.Field("created_at", h.CreatedAt).EndObject();
}

// The caller's key, when its plan has webhooks; otherwise the answer is written
// (the plan middleware gates these paths too: this keeps the rule with the routes).
std::optional<db::APIKey> webhookKey(db::DB& db, http::Context& c) {
  // On nullopt the 401 or 403 is already written, so callers must return Ok() without writing
  // another answer.
  auto key = db.Keys().GetAPIKey(RequestAPIKey(c));
  if (!key.ok()) {
    (void)c.JSON(401, ErrorObject("API key required"));
    return std::nullopt;
  }
  const PlanConfig* plan = FindPlan(key->Plan);
  // A plan name the catalogue does not know is judged as "free". The result is dereferenced
  // unchecked, so the catalogue must keep a plan of that name.
  if (plan == nullptr) plan = FindPlan("free");
  if (!HasFeature(*plan, "webhooks")) {
    (void)c.JSON(403, FeatureRestrictedBody(key->Plan, plan->Name, "webhooks"));
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace

// The checks run from cheap to costly: key and plan, then the body, then the URL, whose host
// look-up blocks, and the store last. A request refused early causes no look-up and no write.
Result<> Handler::CreateWebhook(http::Context& c) {
  auto key = webhookKey(db_, c);
  if (!key) return Ok();
  auto req = readWebhookRequest(c.Body());
  if (!req.ok()) return c.JSON(400, ErrorObject(req.error().message));
  if (auto checked = CheckWebhookURL(req->url); !checked.ok()) {
    return c.JSON(400, ErrorObject(checked.error().message));
  }
  db::WebhookStore store(db_);
  auto created = store.CreateWebhook(key->ID, req->url, req->events, req->filter);
  if (!created.ok()) return c.JSON(500, ErrorObject("failed to create webhook"));
  // `created` nests two answers: a failed Result is a store error (500), while a successful one
  // holding nothing means the key has reached kMaxWebhooksPerKey. Hence the double dereference
  // when encoding.
  if (!*created) {
    return c.JSON(400, ErrorObject("more than " + std::to_string(db::kMaxWebhooksPerKey) +
                                   " subscriptions for this key"));
  }
  json::Writer w(512);
  encodeWebhook(w, **created, true);
  return c.JSON(201, w.Take());
}

Result<> Handler::ListWebhooks(http::Context& c) {
  auto key = webhookKey(db_, c);
  if (!key) return Ok();
  db::WebhookStore store(db_);
  // Asks the store by the caller's key id, taken from the key record and not from the request.
  auto hooks = store.ListWebhooks(key->ID);
  if (!hooks.ok()) return c.JSON(500, ErrorObject(hooks.error().message));
  json::Writer w(256 + hooks->size() * 256);
  w.BeginObject().Key("data").BeginArray();
  for (const auto& h : *hooks) encodeWebhook(w, h, false);
  w.EndArray().EndObject();
  return c.JSON(200, w.Take());
}

Result<> Handler::DeleteWebhook(http::Context& c) {
  auto key = webhookKey(db_, c);
  if (!key) return Ok();
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  db::WebhookStore store(db_);
  // The store gets the key's id along with the webhook's; when it reports nothing deleted, the
  // answer is 404.
  auto deleted = store.DeleteWebhook(key->ID, *id);
  if (!deleted.ok()) return c.JSON(500, ErrorObject(deleted.error().message));
  if (!*deleted) return c.JSON(404, ErrorObject("not found"));
  // A 204 answer has no body, so only the status is set.
  c.Status(204);
  return Ok();
}

Result<> Handler::WebhookDeliveries(http::Context& c) {
  auto key = webhookKey(db_, c);
  if (!key) return Ok();
  auto id = ParseID(c.Param("id"));
  if (!id) return c.JSON(400, ErrorObject("invalid id"));
  int64_t limit = QueryInt(c, "limit", kDefaultAttemptLimit);
  // Zero and negative limits fall back to the default and large ones are cut: 0 gives 20, 50 stays
  // 50, 500 gives 100.
  if (limit <= 0) limit = kDefaultAttemptLimit;
  limit = std::min(limit, kMaxAttemptLimit);
  db::WebhookStore store(db_);
  auto attempts = store.ListWebhookAttempts(key->ID, *id, limit);
  if (!attempts.ok()) return c.JSON(500, ErrorObject(attempts.error().message));
  // An empty optional is a 404; a list with no attempts is a 200 with an empty "data" array.
  if (!*attempts) return c.JSON(404, ErrorObject("not found"));
  json::Writer w(128 + (*attempts)->size() * 160);
  w.BeginObject().Key("data").BeginArray();
  // "error" is left out when empty and "status_code" when there is none, so readers must not
  // expect either in every entry.
  for (const auto& a : **attempts) {
    w.BeginObject()
        .Field("event_id", a.EventID)
        .Field("type", a.Type)
        .Field("attempt", a.Attempt)
        .FieldIfPresent("status_code", a.StatusCode)
        .FieldIfNotEmpty("error", a.Error)
        .Field("created_at", a.CreatedAt)
        .EndObject();
  }
  w.EndArray().EndObject();
  return c.JSON(200, w.Take());
}

}  // namespace halvorin::api
