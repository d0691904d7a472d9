#include "records/feed_records.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/text.hpp"

namespace nt::records {

std::string_view feed_destination_name(FeedDestination destination) {
    return feed_destination_reader().name_of(destination);
}

FeedDestination feed_destination_from_stored(std::string_view text) {
    if (text == "notify")
        return FeedDestination::notify;
    if (text == "inbox")
        return FeedDestination::inbox;
    return FeedDestination::feeds;
}

FeedHealth FeedHealth::failing(std::string since, std::string reason) {
    FeedHealth h;
    h.state = FeedHealthState::failing;
    h.since = std::move(since);
    h.reason = std::move(reason);
    return h;
}

FeedHealth FeedHealth::moved(std::string to) {
    FeedHealth h;
    h.state = FeedHealthState::moved;
    h.to = std::move(to);
    return h;
}

std::string feed_article_html(std::string_view content, std::string_view excerpt) {
    if (!trim_white_space(content).empty())
        return std::string(content);
    std::string out = "<p>";
    out.reserve(excerpt.size() + 8);
    for (char c : excerpt) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    out += "</p>";
    return out;
}

void serialize_FeedHealth(json::JsonWriter& w, const FeedHealth& h) {
    w.begin_object();
    switch (h.state) {
        case FeedHealthState::ok:
            w.key("state").string("ok");
            break;
        case FeedHealthState::offline:
            w.key("state").string("offline");
            break;
        case FeedHealthState::failing:
            w.key("state").string("failing");
            w.key("since").string(h.since);
            w.key("reason").string(h.reason);
            break;
        case FeedHealthState::gone:
            w.key("state").string("gone");
            break;
        case FeedHealthState::moved:
            w.key("state").string("moved");
            w.key("to").string(h.to);
            break;
    }
    w.end_object();
}

void serialize_FollowedFeed(json::JsonWriter& w, const FollowedFeed& f) {
    w.begin_object();
    w.key("uid").string(f.uid);
    w.key("url").string(f.url);
    w.key("title").optional_string(f.title);
    w.key("feed_title").optional_string(f.feed_title);
    w.key("site_url").optional_string(f.site_url);
    w.key("icon_url").optional_string(f.icon_url);
    w.key("destination").string(feed_destination_name(f.destination));
    w.key("unread").unsigned_integer(f.unread);
    w.key("total").unsigned_integer(f.total);
    w.key("fetched_at").optional_string(f.fetched_at);
    w.key("newest_at").optional_string(f.newest_at);
    w.key("health");
    serialize_FeedHealth(w, f.health);
    w.end_object();
}

void serialize_FeedItem(json::JsonWriter& w, const FeedItem& i) {
    w.begin_object();
    w.key("id").integer(i.id);
    w.key("feed_uid").string(i.feed_uid);
    w.key("url").optional_string(i.url);
    w.key("title").string(i.title);
    w.key("author").optional_string(i.author);
    w.key("excerpt").string(i.excerpt);
    w.key("thumbnail_url").optional_string(i.thumbnail_url);
    w.key("published_at").optional_string(i.published_at);
    w.key("fetched_at").string(i.fetched_at);
    w.key("read").boolean(i.read);
    w.key("bookmark_id").optional_integer(i.bookmark_id);
    w.key("full").boolean(i.full);
    w.end_object();
}

namespace {
void write_feed_array(json::JsonWriter& w, std::span<const FollowedFeed> feeds) {
    w.begin_array();
    for (const auto& f : feeds)
        serialize_FollowedFeed(w, f);
    w.end_array();
}
}  // namespace

std::string respond_followed_feed(const FollowedFeed& feed) {
    json::JsonWriter w;
    serialize_FollowedFeed(w, feed);
    return w.take();
}

std::string respond_feed_list(std::span<const FollowedFeed> feeds) {
    json::JsonWriter w;
    write_feed_array(w, feeds);
    return w.take();
}

std::string serialize_feeds_changed(std::span<const FollowedFeed> feeds) {
    json::JsonWriter w;
    w.begin_object().key("feeds");
    write_feed_array(w, feeds);
    w.end_object();
    return w.take();
}

std::string respond_feed_item_page(const FeedItemPage& page) {
    json::JsonWriter w;
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& i : page.items)
        serialize_FeedItem(w, i);
    w.end_array();
    w.key("next").optional_string(page.next);
    w.end_object();
    return w.take();
}

std::string respond_feed_article(const FeedArticle& a) {
    json::JsonWriter w;
    w.begin_object();
    w.key("id").integer(a.id);
    w.key("url").optional_string(a.url);
    w.key("title").string(a.title);
    w.key("author").optional_string(a.author);
    w.key("published_at").optional_string(a.published_at);
    w.key("html").string(a.html);
    w.key("full").boolean(a.full);
    w.key("language").optional_string(a.language);
    w.end_object();
    return w.take();
}

const json::ChoiceReader<FeedDestination>& feed_destination_reader() {
    static const json::ChoiceReader<FeedDestination> reader{"FeedDestination",
                                                            {
                                                                {"feeds", FeedDestination::feeds},
                                                                {"inbox", FeedDestination::inbox},
                                                                {"notify", FeedDestination::notify},
                                                            }};
    return reader;
}

const json::RecordReader<FeedItemQuery>& feed_item_query_reader() {
    static const json::RecordReader<FeedItemQuery> reader{
        "FeedItemQuery",
        {
            json::optional_field("feed_uid", &FeedItemQuery::feed_uid),
            json::defaulted_field("unread_only", &FeedItemQuery::unread_only),
            json::optional_field("search", &FeedItemQuery::search),
            json::optional_field("keep", &FeedItemQuery::keep),
            json::optional_field("after", &FeedItemQuery::after),
            json::field("limit", &FeedItemQuery::limit),
            json::optional_field("since", &FeedItemQuery::since),
        }};
    return reader;
}

TextResult<FeedDestination> deserialize_FeedDestination_command_arg(std::string_view command,
                                                                    const json::CommandArgs& args) {
    return json::command_arg(command, args, "destination", feed_destination_reader());
}

TextResult<std::optional<FeedDestination>> deserialize_optional_FeedDestination_command_arg(
    std::string_view command, const json::CommandArgs& args) {
    return json::optional_command_arg(command, args, "destination", feed_destination_reader());
}

TextResult<FeedItemQuery> deserialize_FeedItemQuery_command_arg(const json::CommandArgs& args) {
    return json::command_arg("list_feed_items", args, "query", feed_item_query_reader());
}

}  // namespace nt::records
