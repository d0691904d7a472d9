"""The seven argument schema documents of the assistant tools: byte for byte what the field
tables give by the documents' rules, and valid draft 2020-12 for Debian's jsonschema.

Usage: tool_schemas_test.py NT_MCP_TOOL
"""

import json
import subprocess
import sys
import unittest

# Debian's jsonschema, not a newer copy another installer may have put first.
sys.path.insert(0, "/usr/lib/python3/dist-packages")
import jsonschema  # noqa: E402

TOOL = None
URI = "https://json-schema.org/draft/2020-12/schema"
FILTER = [("all", "Every bookmark outside the trash."),
          ("inbox", "Only those waiting in Inbox to be sorted."),
          ("favorites", "Only the starred ones."),
          ("reading", "Only the Reading list: unread newest added first, then the read ones.")]
KINDS = {
    "text": {"type": "string"},
    "optional text": {"type": ["string", "null"]},
    "int64": {"type": "integer", "format": "int64"},
    "optional int64": {"type": ["integer", "null"], "format": "int64"},
    "optional uint32": {"type": ["integer", "null"], "format": "uint32", "minimum": 0},
    "flag": {"type": "boolean"},
    "texts": {"type": "array", "items": {"type": "string"}},
}
RECORDS = [
    ("SearchArgs", [
        ("query", "optional text", "Words to find; empty for the latest saved."),
        ("collection_id", "optional int64", "Only in this collection: its id from list_collections."),
        ("collection", "optional text", "Only in this collection, by name, when no collection_id is given."),
        ("tag", "optional text", "Only bookmarks with this tag."),
        ("filter", "Filter", None),
        ("limit", "optional uint32", "How many to return, 1\u201350; 20 when not given."),
        ("cursor", "optional text", "`next_cursor` of the previous answer, for the next page.")]),
    ("IdArgs", [("id", "int64", "The bookmark's id, as search_bookmarks returns it.")]),
    ("NoArgs", []),
    ("AddArgs", [("url", "text", "The address, http or https."),
                 ("title", "optional text", "A title; the page's own title replaces an empty one.")]),
    ("TagArgs", [("id", "int64", "The bookmark's id."), ("tags", "texts", "Tags to add, 1\u201310.")]),
    ("MoveArgs", [("id", "int64", "The bookmark's id."),
                  ("collection_id", "optional int64", "The collection's id from list_collections."),
                  ("collection", "optional text", "The collection's name, when no collection_id is given.")]),
    ("FavoriteArgs", [("id", "int64", "The bookmark's id."),
                      ("favorite", "flag", "True to star it, false to take the star off.")]),
]


def expected_document(name, fields):
    doc = {"$schema": URI, "title": name, "type": "object", "additionalProperties": False}
    properties, required = {}, []
    for field, kind, description in fields:
        if kind == "Filter":
            properties[field] = {"$ref": "#/$defs/Filter"}
            doc["$defs"] = {"Filter": {
                "description": "Which bookmarks a search looks in.",
                "oneOf": [{"type": "string", "const": v, "description": d} for v, d in FILTER]}}
            continue
        schema = dict(KINDS[kind], description=description)
        if kind.startswith("optional"):
            schema["default"] = None
        else:
            required.append(field)
        properties[field] = schema
    if properties:
        doc["properties"] = properties
    if required:
        doc["required"] = required
    return doc


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class SchemaDocumentsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        out = subprocess.run([TOOL, "schemas"], capture_output=True, check=True).stdout
        cls.documents = [line.split(b"\t", 1) for line in out.splitlines()]

    def test_byte_exact(self):
        self.assertEqual([name.decode() for name, _ in self.documents], [r[0] for r in RECORDS])
        for (name, text), (record, fields) in zip(self.documents, RECORDS):
            with self.subTest(record=record):
                self.assertEqual(text.decode("utf-8"), compact(expected_document(record, fields)))

    def test_valid_draft_2020_12(self):
        validator = jsonschema.Draft202012Validator
        for name, text in self.documents:
            with self.subTest(record=name):
                document = json.loads(text)
                validator.check_schema(document)
                self.assertEqual(jsonschema.validators.validator_for(document), validator)

    def test_documents_judge_as_the_rules_say(self):
        docs = {name.decode(): json.loads(text) for name, text in self.documents}
        cases = [
            ("SearchArgs", {}, True), ("SearchArgs", {"filter": "inbox", "limit": 5}, True),
            ("SearchArgs", {"filter": "trash"}, False), ("SearchArgs", {"filter": None}, False),
            ("SearchArgs", {"limit": -1}, False), ("SearchArgs", {"page": 2}, False),
            ("IdArgs", {"id": 7}, True), ("IdArgs", {}, False), ("IdArgs", {"id": "7"}, False),
            ("NoArgs", {}, True), ("NoArgs", {"a": 1}, False),
            ("TagArgs", {"id": 1, "tags": []}, True), ("TagArgs", {"id": 1, "tags": [1]}, False),
        ]
        for record, instance, valid in cases:
            with self.subTest(record=record, instance=instance):
                self.assertEqual(jsonschema.Draft202012Validator(docs[record]).is_valid(instance), valid)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
