// The assistant tools' schema documents under Ajv (draft 2020-12, strict, union types
// allowed, the formats int64 and uint32 declared), and a table of argument objects on which
// Ajv and the application's argument readers must agree wherever the schema states the rule:
// type, required, unknown key, minimum.
//
// Usage: node tool_schemas_ajv.mjs NT_MCP_TOOL
import { spawnSync } from "node:child_process";
import { check, failureCount, require } from "../e2e/testhost_support.mjs";

const Ajv2020 = require("ajv/dist/2020").default;
const [tool] = process.argv.slice(2);

const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isSafeInteger(n) });
ajv.addFormat("uint32", { type: "number", validate: (n) => Number.isInteger(n) && n >= 0 && n <= 0xffffffff });

const documents = new Map(
  spawnSync(tool, ["schemas"], { encoding: "utf8" }).stdout.trim().split("\n").map((line) => {
    const [name, text] = line.split("\t");
    return [name, JSON.parse(text)];
  }),
);
const validators = new Map();
for (const [name, document] of documents) {
  try {
    validators.set(name, ajv.compile(document));
    check(true, `${name} compiles under strict Ajv`);
  } catch (error) {
    check(false, `${name}: ${error.message}`);
  }
}

const recordOf = {
  search_bookmarks: "SearchArgs", get_bookmark: "IdArgs", list_collections: "NoArgs", list_tags: "NoArgs",
  add_bookmark: "AddArgs", tag_bookmark: "TagArgs", move_to_collection: "MoveArgs", set_favorite: "FavoriteArgs",
};
const cases = [
  ["search_bookmarks", {}],
  ["search_bookmarks", { query: "recipes", limit: 5 }],
  ["search_bookmarks", { query: null, collection_id: null, collection: null, tag: null, limit: null, cursor: null }],
  ["search_bookmarks", { query: 5 }],
  ["search_bookmarks", { collection_id: "7" }],
  ["search_bookmarks", { collection_id: 7, collection: "Work", tag: "t", cursor: "c" }],
  ["search_bookmarks", { filter: "inbox" }],
  ["search_bookmarks", { filter: "reading" }],
  ["search_bookmarks", { filter: "trash" }],
  ["search_bookmarks", { filter: null }],
  ["search_bookmarks", { filter: 1 }],
  ["search_bookmarks", { limit: 0 }],
  ["search_bookmarks", { limit: -1 }],
  ["search_bookmarks", { limit: 4294967295 }],
  ["search_bookmarks", { limit: 4294967296 }],
  ["search_bookmarks", { limit: "20" }],
  ["search_bookmarks", { page: 2 }],
  ["search_bookmarks", { query: "x", sort: "new" }],
  ["get_bookmark", { id: 7 }],
  ["get_bookmark", { id: -7 }],
  ["get_bookmark", {}],
  ["get_bookmark", { id: "7" }],
  ["get_bookmark", { id: null }],
  ["get_bookmark", { id: 7, title: "x" }],
  ["get_bookmark", { id: true }],
  ["list_collections", {}],
  ["list_tags", {}],
  ["list_tags", { a: 1 }],
  ["list_collections", { limit: 3 }],
  ["add_bookmark", { url: "https://a.test/" }],
  ["add_bookmark", { url: "https://a.test/", title: null }],
  ["add_bookmark", { url: "https://a.test/", title: "T" }],
  ["add_bookmark", { title: "T" }],
  ["add_bookmark", { url: null }],
  ["add_bookmark", { url: 5 }],
  ["add_bookmark", { url: "https://a.test/", tags: ["x"] }],
  ["add_bookmark", { url: "https://a.test/", title: 3 }],
  ["tag_bookmark", { id: 1, tags: ["a", "b"] }],
  ["tag_bookmark", { id: 1, tags: [] }],
  ["tag_bookmark", { id: 1 }],
  ["tag_bookmark", { tags: ["a"] }],
  ["tag_bookmark", { id: 1, tags: "a" }],
  ["tag_bookmark", { id: 1, tags: [1] }],
  ["tag_bookmark", { id: 1, tags: [null] }],
  ["tag_bookmark", { id: 1, tags: ["a"], extra: 1 }],
  ["move_to_collection", { id: 5 }],
  ["move_to_collection", { id: 5, collection_id: 2 }],
  ["move_to_collection", { id: 5, collection: "Work" }],
  ["move_to_collection", { id: 5, collection_id: null, collection: null }],
  ["move_to_collection", { collection_id: 2 }],
  ["move_to_collection", { id: 5, collection_id: "2" }],
  ["move_to_collection", { id: 5, collection: 2 }],
  ["move_to_collection", { id: 5, parent: 1 }],
  ["set_favorite", { id: 5, favorite: true }],
  ["set_favorite", { id: 5, favorite: false }],
  ["set_favorite", { id: 5 }],
  ["set_favorite", { favorite: true }],
  ["set_favorite", { id: 5, favorite: 1 }],
  ["set_favorite", { id: 5, favorite: "true" }],
  ["set_favorite", { id: 5, favorite: null }],
  ["set_favorite", { id: 5, favorite: true, note: "" }],
];
const input = cases.map(([name, args]) => JSON.stringify({ tool: name, arguments: args })).join("\n") + "\n";
const readerOutcomes = spawnSync(tool, ["read"], { input, encoding: "utf8" }).stdout.trim().split("\n");
check(readerOutcomes.length === cases.length, "the readers answered every case");
cases.forEach(([name, args], i) => {
  const schemaSays = validators.get(recordOf[name])?.(args) === true;
  const readerSays = readerOutcomes[i] === "ok";
  check(schemaSays === readerSays, `${name} ${JSON.stringify(args)}: Ajv ${schemaSays}, reader ${readerOutcomes[i]}`);
});
const failures = failureCount();
console.log(failures ? `${failures} failed` : "all passed");
process.exit(failures ? 1 : 0);
