"""A checker of JSON values against the part of JSON Schema the bridge's
tool schemas use, so that the tests check them without an MCP client or a
schema library installed. A keyword outside that part is a failure of its
own: a schema that grew one must grow this checker too, not pass unread."""
import re

KNOWN = {"type", "description", "properties", "required", "additionalProperties", "const", "pattern"}
TYPES = {
    "object": lambda v: isinstance(v, dict),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
}


def faults(value, schema, where="$"):
    """What in `value` does not fit `schema`, one text per fault; none when it fits."""
    unknown = set(schema) - KNOWN
    if unknown:
        return [f"{where}: the schema uses {sorted(unknown)}, which this checker does not know"]
    found = []
    if "type" in schema:
        kind = schema["type"]
        if kind not in TYPES:
            return [f"{where}: the schema names type {kind!r}, which this checker does not know"]
        if not TYPES[kind](value):
            return [f"{where}: {value!r} is not of type {kind}"]
    if "const" in schema and (value != schema["const"] or type(value) is not type(schema["const"])):
        found.append(f"{where}: {value!r} is not {schema['const']!r}")
    if "pattern" in schema and isinstance(value, str) and not re.search(schema["pattern"], value):
        found.append(f"{where}: {value!r} does not match {schema['pattern']!r}")
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        found += [f"{where}: member {name!r} is missing" for name in schema.get("required", []) if name not in value]
        for name, member in value.items():
            if name in properties:
                found += faults(member, properties[name], f"{where}.{name}")
            elif schema.get("additionalProperties", True) is False:
                found.append(f"{where}: member {name!r} is not allowed")
    return found


def undescribed(value, schema, where="$"):
    """The members of `value`, at any depth, that `schema` does not name
    (allowed by an open schema, but then a host learns nothing of them)."""
    if not isinstance(value, dict):
        return []
    properties = schema.get("properties", {})
    found = []
    for name, member in value.items():
        if name in properties:
            found += undescribed(member, properties[name], f"{where}.{name}")
        else:
            found.append(f"{where}.{name}")
    return found
