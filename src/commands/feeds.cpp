// Feeds: rows whose bodies come with the feed reader.

#include "commands/registration.hpp"
#include "records/feed_records.hpp"
#include "records/feed_replies.hpp"

namespace nt::commands {

void add_feed_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    const auto destination = reader_of(&records::feed_destination_reader);
    rows.add(async_command("accept_feed_move", params(db(), feed_cache(), text("uid")), later));
    rows.add(async_command("clear_feed_cache", params(db(), feed_cache()), later));
    rows.add(async_command("export_opml", params(db()), later));
    rows.add(async_command("get_feed_article", params(feed_cache(), integer("id")), later));
    rows.add(async_command("import_opml", params(db(), text("content")), later));
    rows.add(async_command(
        "list_feed_items",
        params(db(), feed_cache(),
               record("query", "FeedItemQuery", reader_of(&records::feed_item_query_reader))),
        later));
    rows.add(async_command("list_feeds", params(db()), later));
    rows.add(async_command(
        "mark_feed_read",
        params(db(), feed_cache(), optional_text("feedUid"), optional_text("upTo")), later));
    rows.add(async_command("preview_feed", params(text("url")), later));
    rows.add(async_command("preview_link", params(text("url")), later));
    rows.add(async_command("refresh_feeds", params(optional_text("feedUid")), later));
    rows.add(async_command(
        "save_feed_item",
        params(db(), feed_cache(), integer("id"),
               enumeration("place", "SavePlace", reader_of(&records::save_place_reader)),
               boolean("favorite")),
        later));
    rows.add(async_command("set_feed_items_read",
                           params(db(), feed_cache(), integer_list("ids"), boolean("read")),
                           later));
    rows.add(async_command("subscribe_feed",
                           params(db(), text("url"), optional_text("title"),
                                  enumeration("destination", "FeedDestination", destination)),
                           later));
    rows.add(async_command("unsubscribe_feed", params(db(), text("uid")), later));
    rows.add(
        async_command("update_feed",
                      params(db(), text("uid"), optional_text("title"),
                             optional_enumeration("destination", "FeedDestination", destination)),
                      later));
}

}  // namespace nt::commands
