"""Agent tool declarations, the strict reader, the answers' wire forms and JSON Pointers."""

import math

import pytest

from ks_sdk.context import ProbeContext
from ks_sdk.tools import (
    Activity, Hints, Image, PointerError, ToolContext, ToolDeclaration, ToolDeclarationError, ToolError,
    ToolResult, Tools, AUDIENCES, REQUIREMENTS, _check_schema, _words, parse_tool, parse_tools, resolve_pointer,
)

SCHEMA = {"type": "object", "additionalProperties": False, "properties": {}}
PREFIX = "tool 'count_files'"


def declare(**fields):
    values = dict(name="count_files", description="Counts files.", input_schema=SCHEMA, hints=Hints())
    values.update(fields)
    return ToolDeclaration(**values)


# ---- declarations ------------------------------------------------------------------------------


@pytest.mark.parametrize("fields, message", [
    ({"name": "a" * 65}, "tool '" + "a" * 65 + "': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "1abc"}, "tool '1abc': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "_abc"}, "tool '_abc': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "Count"}, "tool 'Count': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "a-b"}, "tool 'a-b': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": ""}, "tool '': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "abc\n"}, "tool 'abc\\n': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": 42}, "tool 42: the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "it's"}, "tool \"it's\": the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"name": "Bad", "description": " "}, "tool 'Bad': the name must match ^[a-z][a-z0-9_]{0,63}$"),
    ({"description": " \t\u00a0"}, PREFIX + ": description is required"),
    ({"description": None}, PREFIX + ": description is required"),
    ({"input_schema": []}, PREFIX + ": input_schema must be an object schema"),
    ({"hints": {"read_only": True}}, PREFIX + ": hints must be Hints"),
    ({"audience": "agent"}, PREFIX + ": audience must be a list"),
    ({"audience": None}, PREFIX + ": audience must be a list"),
    ({"audience": []}, PREFIX + ": audience must not be empty"),
    ({"audience": ["robot", "Agent", "robot"]},
     PREFIX + ": audience: unknown ['Agent', 'robot', 'robot'], expected some of ['agent', 'core', 'ui']"),
    ({"audience": ["agent", 5, None]},
     PREFIX + ": audience: unknown [5, None], expected some of ['agent', 'core', 'ui']"),
    ({"audience": ["agent", "a\ud800"]},
     PREFIX + ": audience: unknown ['a\\ud800'], expected some of ['agent', 'core', 'ui']"),
    ({"requires": [1.5, "gpu"]}, PREFIX + ": requires: unknown ['gpu', 1.5], expected some of ['browser']"),
    ({"description": "d\ud800"}, PREFIX + ": description cannot travel as JSON: 'd\\ud800'"),
    ({"requires": {}}, PREFIX + ": requires must be a list"),
    ({"requires": ["gpu"]}, PREFIX + ": requires: unknown ['gpu'], expected some of ['browser']"),
    ({"timeout_s": True}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": "30"}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": 0}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": -1.0}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": math.nan}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": math.inf}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": 120.5}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
    ({"timeout_s": 10 ** 30}, PREFIX + ": timeout_s must be a number above 0 and at most 120"),
])
def test_a_bad_declaration_names_its_first_fault(fields, message):
    with pytest.raises(ToolDeclarationError) as caught:
        declare(**fields)
    assert str(caught.value) == message and isinstance(caught.value, ValueError)


@pytest.mark.parametrize("fields", [
    {"name": "a" * 64}, {"name": "a"}, {"timeout_s": 120.0}, {"timeout_s": 120}, {"requires": []},
    {"requires": ("browser",)}, {"audience": ["agent", "agent"]}, {"description": "  padded  "},
])
def test_good_declarations_keep_their_values(fields):
    wire = declare(**fields).to_dict()
    for key, value in fields.items():
        assert wire[key] == (list(value) if isinstance(value, tuple) else value)


def test_a_declaration_with_defaults_and_its_wire_form():
    declaration = declare(timeout_s=30)
    assert declaration.timeout_s == 30 and isinstance(declaration.timeout_s, int)
    assert declare().to_dict() == {
        "name": "count_files", "description": "Counts files.", "input_schema": SCHEMA,
        "hints": {"read_only": False, "destructive": False, "idempotent": False, "open_world": False},
        "audience": ["agent"], "timeout_s": 50.0, "requires": []}
    assert list(declare().to_dict()) == ["name", "description", "input_schema", "hints", "audience", "timeout_s",
                                         "requires"]
    assert parse_tool(declare(audience=["agent", "agent"]).to_dict()) == declare(audience=["agent", "agent"])
    with pytest.raises(AttributeError):
        declare().name = "other"


@pytest.mark.parametrize("flags, message", [
    ({"open_world": 1}, "hint open_world must be true or false"),
    ({"read_only": 0, "destructive": "yes"}, "hint read_only must be true or false"),
    ({"idempotent": None}, "hint idempotent must be true or false"),
])
def test_a_hint_is_true_or_false(flags, message):
    with pytest.raises(ToolDeclarationError, match="^" + message + "$"):
        Hints(**flags)
    assert Hints() == Hints(False, False, False, False)
    assert list(Hints(open_world=True).to_dict().items())[-1] == ("open_world", True)


def test_words_keep_order_and_duplicates():
    assert _words(["ui", "agent", "ui"], AUDIENCES, "w", False) == ("ui", "agent", "ui")
    assert _words((), REQUIREMENTS, "w", True) == ()
    with pytest.raises(ToolDeclarationError, match="^w must not be empty$"):
        _words([], AUDIENCES, "w", False)


def test_a_schema_that_cannot_travel_is_refused_where_it_is_built():
    with pytest.raises(ToolDeclarationError, match="^tool 'count_files': input_schema cannot travel as JSON"):
        declare(input_schema={**SCHEMA, "default": math.nan})


# ---- input schemas -----------------------------------------------------------------------------


def prop(**members):
    return {"type": "string", "description": "A value.", **members}


@pytest.mark.parametrize("schema, message", [
    (None, ": input_schema must be an object schema"),
    ({"type": ["object"], "additionalProperties": False, "properties": {}}, ": input_schema must be an object schema"),
    ({"type": "object", "properties": {}}, ": input_schema must say additionalProperties: false"),
    ({"type": "object", "additionalProperties": 0, "properties": {}},
     ": input_schema must say additionalProperties: false"),
    ({"type": "object", "additionalProperties": {}, "properties": {}},
     ": input_schema must say additionalProperties: false"),
    ({"type": "object", "additionalProperties": False}, ": input_schema needs properties, empty if there are none"),
    ({**SCHEMA, "properties": {"a": prop(), "b": True}}, ": property 'b' must be a schema"),
    ({**SCHEMA, "properties": {"a": {"description": "x"}}}, ": property 'a' needs a type"),
    ({**SCHEMA, "properties": {"a": prop(type=[])}}, ": property 'a' needs a type"),
    ({**SCHEMA, "properties": {"a": prop(type=["string", 1])}}, ": property 'a' needs a type"),
    ({**SCHEMA, "properties": {"a": prop(description=" \n")}}, ": property 'a' needs a description"),
    ({**SCHEMA, "properties": {"a": {"type": "string"}, "b": {}}}, ": property 'a' needs a description"),
    ({**SCHEMA, "required": None}, ": required must list properties the schema has"),
    ({**SCHEMA, "properties": {"a": prop()}, "required": ["a", "b"]},
     ": required must list properties the schema has"),
])
def test_schema_rules_refuse(schema, message):
    with pytest.raises(ToolDeclarationError) as caught:
        _check_schema(schema, "where")
    assert str(caught.value) == "where" + message


@pytest.mark.parametrize("properties", [
    {},
    {"a": prop(type=["string", "null"])},
    {"a": prop(type="anything at all")},
    {"a": prop(type="object", properties={"inner": {"type": "string"}}, required=["x"])},
])
def test_schema_rules_accept(properties):
    _check_schema({**SCHEMA, "properties": properties, "required": list(properties)[:1]}, "where")


# ---- the reader and tool lists -----------------------------------------------------------------

GOOD = {"name": "x", "description": "Does x.", "input_schema": SCHEMA, "hints": {}}


@pytest.mark.parametrize("raw, message", [
    ([], "tool: a declaration must be an object"),
    ({"timeout": 1, "Hints": {}, "name": 5}, "tool: unknown fields ['Hints', 'timeout']"),
    ({}, "tool None: hints are required and must be an object"),
    ({"name": "x", "hints": None}, "tool 'x': hints are required and must be an object"),
    ({"name": "x", "hints": {"readOnly": True}}, "tool 'x': unknown hints ['readOnly']"),
    ({"hints": {}}, "tool None: name is required"),
    ({"name": "x", "hints": {}, "description": "d"}, "tool 'x': input_schema is required"),
    ({**GOOD, "hints": {"read_only": 1}}, "hint read_only must be true or false"),
    ({**GOOD, "description": None}, "tool 'x': description is required"),
    ({**GOOD, "audience": None}, "tool 'x': audience must be a list"),
    ({**GOOD, "timeout_s": None}, "tool 'x': timeout_s must be a number above 0 and at most 120"),
])
def test_parse_tool_refuses(raw, message):
    with pytest.raises(ToolDeclarationError) as caught:
        parse_tool(raw)
    assert str(caught.value) == message


def test_parse_tool_fills_the_defaults():
    declaration = parse_tool(GOOD)
    assert declaration.hints == Hints() and declaration.audience == ("agent",)
    assert declaration.timeout_s == 50.0 and declaration.requires == ()
    assert declaration.input_schema == SCHEMA


@pytest.mark.parametrize("raw, message", [
    ([], "tools: the answer must be an object"),
    ({"tools": None}, "tools: tools must be a list"),
    ({"tools": {}}, "tools: tools must be a list"),
    ({"tools": [GOOD, {**GOOD, "name": "y"}, 5]}, "tools[2]: a declaration must be an object"),
    ({"tools": [GOOD, {"hints": {}}], "instructions": 5}, "tools[1] None: name is required"),
    ({"tools": [GOOD, GOOD], "instructions": 5}, "tool 'x' is declared twice"),
    ({"tools": [GOOD], "instructions": 5}, "instructions must be a string"),
    ({"instructions": None}, "instructions must be a string"),
])
def test_parse_tools_refuses(raw, message):
    with pytest.raises(ToolDeclarationError) as caught:
        parse_tools(raw)
    assert str(caught.value) == message


def test_tool_lists_and_their_wire_form():
    assert parse_tools({}) == Tools() and Tools().to_dict() == {"tools": [], "instructions": ""}
    tools = Tools([parse_tool(GOOD), declare()], instructions="Use them.")
    again = parse_tools(tools.to_dict())
    assert again == tools and [t.name for t in again.tools] == ["x", "count_files"]
    with pytest.raises(ToolDeclarationError, match="^tools must be ToolDeclaration, got dict$"):
        Tools([declare(), GOOD])
    with pytest.raises(ToolDeclarationError, match="^tool 'count_files' is declared twice$"):
        Tools([declare(), declare(), GOOD])


# ---- answers -----------------------------------------------------------------------------------


@pytest.mark.parametrize("build, error, message", [
    (lambda: Image("text/html", b"a"), ValueError, "an image needs an image/* type, got 'text/html'"),
    (lambda: Image("IMAGE/PNG", b"a"), ValueError, "an image needs an image/* type, got 'IMAGE/PNG'"),
    (lambda: Image("image/png", b""), ValueError, "an image needs its bytes"),
    (lambda: Image("image/png", "abc"), ValueError, "an image needs its bytes"),
    (lambda: Activity("   "), ValueError, "an activity line needs its key"),
    (lambda: Activity("agent.identify", []), ValueError, "activity 'agent.identify': params must be a mapping"),
    (lambda: ToolResult([]), ValueError, "a tool's result must be a mapping: it travels as an object"),
    (lambda: ToolResult([], untrusted=["/x"]), ValueError,
     "a tool's result must be a mapping: it travels as an object"),
    (lambda: ToolResult({}, untrusted=["/missing"]), PointerError, "'/missing': no 'missing' here"),
    (lambda: ToolResult({"items": []}, untrusted=["/items/3/title"]), PointerError,
     "'/items/3/title': no index '3' here"),
    (lambda: ToolResult({}, untrusted=[5]), PointerError, "a pointer is a string, got int"),
    (lambda: ToolResult({"v": math.nan}), ValueError,
     "a tool's result cannot travel as JSON: a number that is not finite"),
    (lambda: ToolError("BAD-CODE", "m"), ValueError, "a refusal's code is UPPER_SNAKE, got 'BAD-CODE'"),
    (lambda: ToolError("ABC\n", "m"), ValueError, "a refusal's code is UPPER_SNAKE, got 'ABC\\n'"),
    (lambda: ToolError("not_found", "m"), ValueError, "a refusal's code is UPPER_SNAKE, got 'not_found'"),
    (lambda: ToolError("X", "  "), ValueError, "refusal X: the message is required"),
    (lambda: ToolError("X", "m", untrusted=["/quote"]), ValueError,
     "refusal X: untrusted points into details, and there are none"),
    (lambda: ToolError("X", "m", details={}, untrusted=["/quote"]), PointerError, "'/quote': no 'quote' here"),
])
def test_bad_answers_are_refused_where_they_are_built(build, error, message):
    with pytest.raises(error) as caught:
        build()
    assert str(caught.value) == message


def test_result_answers():
    assert ToolResult().to_dict() == {"result": {}}
    assert ToolResult({"t": "x"}, untrusted=[""]).to_dict() == {"result": {"t": "x"}, "untrusted": [""]}
    line = Activity("agent.identify", {"url": "u"}, site="s", off_site=True)
    wire = ToolResult({"a": {"b": "c"}}, (Image("image/", b"abc"),), line, ("/a/b",)).to_dict()
    assert wire == {"result": {"a": {"b": "c"}}, "images": [{"mime": "image/", "data": "YWJj"}],
                    "activity": {"key": "agent.identify", "params": {"url": "u"}, "site": "s", "off_site": True,
                                 "page": None, "ask": None},
                    "untrusted": ["/a/b"]}
    assert list(wire) == ["result", "images", "activity", "untrusted"]
    assert list(Activity("k").to_dict()) == ["key", "params", "site", "off_site", "page", "ask"]
    assert ToolResult({"a": 1}) == ToolResult(result={"a": 1})


def test_refusals_are_raisable_and_keep_their_own_details():
    details = {"quote": "from a page"}
    refusal = ToolError("X", "m", "", details, activity=Activity("k"), untrusted=["/quote"])
    details["quote"] = "changed"
    assert isinstance(refusal, Exception) and not isinstance(refusal, ValueError)
    assert str(refusal) == "X: m" and refusal.code == "X" and refusal.details == {"quote": "from a page"}
    assert refusal.to_dict() == {"code": "X", "message": "m", "hint": "", "details": {"quote": "from a page"},
                                 "untrusted": ["/quote"]}
    assert refusal.to_answer() == {"error": refusal.to_dict(), "activity": Activity("k").to_dict()}
    assert ToolError("A", "m", details={}).to_answer() == {"error": {"code": "A", "message": "m", "details": {}}}
    with pytest.raises(ToolError) as caught:
        raise ToolError("NOT_FOUND", "no such draft", hint="List the drafts first.")
    assert caught.value.to_dict() == {"code": "NOT_FOUND", "message": "no such draft",
                                      "hint": "List the drafts first."}
    with pytest.raises(AttributeError):
        refusal.code = "Y"


# ---- pointers ----------------------------------------------------------------------------------

DOCUMENT = {"": "empty key", "a/b": 1, "m~n": 2, "~1": 3, "0": "zero key", "nothing": None,
            "a": {"": "inner empty"}, "items": ["only"], "title": "text", "n": 5, "raw": b"x"}


@pytest.mark.parametrize("pointer, value", [
    ("/", "empty key"), ("/a~1b", 1), ("/m~0n", 2), ("/~01", 3), ("/0", "zero key"), ("/nothing", None),
    ("/a/", "inner empty"), ("/items/0", "only"),
])
def test_pointers_name_values(pointer, value):
    assert resolve_pointer(DOCUMENT, pointer) == value


@pytest.mark.parametrize("document, pointer, message", [
    ({}, "/", "'/': no '' here"),
    (["x"], "/1", "'/1': no index '1' here"),
    (["x"], "/00", "'/00': no index '00' here"),
    (["x"], "/-", "'/-': no index '-' here"),
    (["x"], "/+0", "'/+0': no index '+0' here"),
    (["x"], "/" + "9" * 40, "'/" + "9" * 40 + "': no index '" + "9" * 40 + "' here"),
    (DOCUMENT, "/title/0", "'/title/0': '0' goes inside a value that has no parts"),
    (DOCUMENT, "/n/x", "'/n/x': 'x' goes inside a value that has no parts"),
    (DOCUMENT, "/nothing/x", "'/nothing/x': 'x' goes inside a value that has no parts"),
    (DOCUMENT, "/raw/0", "'/raw/0': '0' goes inside a value that has no parts"),
    (DOCUMENT, "/a~1b/c~1d", "'/a~1b/c~1d': 'c/d' goes inside a value that has no parts"),
    (DOCUMENT, "title", "'title': a pointer starts with '/'"),
    (DOCUMENT, 5, "a pointer is a string, got int"),
    (DOCUMENT, None, "a pointer is a string, got NoneType"),
])
def test_pointers_that_name_nothing(document, pointer, message):
    with pytest.raises(PointerError) as caught:
        resolve_pointer(document, pointer)
    assert str(caught.value) == message


def test_a_pointer_gives_the_documents_own_value():
    for document in ("text", None, DOCUMENT):
        assert resolve_pointer(document, "") is document
    assert resolve_pointer(DOCUMENT, "/a") is DOCUMENT["a"]


# ---- the call's context ------------------------------------------------------------------------


class Buffer:
    def add_durable(self, frame):
        pass


def test_a_context_with_only_its_required_arguments():
    context = ToolContext(Buffer(), home_dir="/plugins/p")
    assert isinstance(context, ProbeContext)
    assert (str(context.home_dir), context.catalog_dir, context.locale, context.client) == ("/plugins/p", None,
                                                                                             "en", "")
    assert context._rpc_timeout == 30.0 and not context.stopping


def test_a_pointer_holding_a_lone_surrogate_names_nothing():
    from ks_sdk.tools import PointerError, ToolError, ToolResult, resolve_pointer
    message = r"'/\ud800': a lone surrogate names nothing a JSON document holds"
    for attempt in (lambda: resolve_pointer({"a": 1}, "/\ud800"),
                    lambda: ToolResult({"a": 1}, untrusted=["/\ud800"]),
                    lambda: ToolError("bad_input", "m", details={"a": 1}, untrusted=["/\ud800"])):
        with pytest.raises(PointerError) as caught:
            attempt()
        assert str(caught.value) == message
