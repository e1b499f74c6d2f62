"""Checks a response of the HTTP key API against its document, docs/openapi.json.

    from openapi_check import check_response
    body = check_response("POST", "/v1/keys", 201, "application/json; charset=utf-8", raw_bytes)

The operation is found by the request's path (query string ignored) among the document's path
templates, the status must be one the operation documents (or its "default"), the media type (without
parameters such as charset) must be one that response has, and the body, parsed as UTF-8 JSON, must
validate against that response's schema (JSON Schema 2020-12). A problem body must also carry the
response's status and the type of its reason. Any mismatch raises AssertionError; otherwise the
parsed body is returned.

A route the document has no operation for is answered with a problem as its description says: 404
not_found for an unknown path, 405 not_supported for a method the path does not serve (and the
answers that can come before the route is looked at: 401, 413, 429).

From a shell or another language's test, one response per line of a JSON Lines file, each
{"method", "path", "status", "contentType", "body"} with the body as text:

    python3 openapi_check.py responses.jsonl

exits 0 when every line passes, else 1 with the first failure.

Works with Debian 12's python3-jsonschema (4.10, RefResolver) and with later versions (referencing).
"""
import json
import os
import re
import sys
import urllib.parse

import jsonschema

try:
    from referencing import Registry
    from referencing.jsonschema import DRAFT202012
except ImportError:  # jsonschema before 4.18
    Registry = None

DEFAULT_DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.json")

# The document is registered under this address so that its "#/components/..." references resolve
# from any schema inside it; nothing is fetched.
DOCUMENT_URI = "https://vorpade.invalid/openapi.json"

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
PROBLEM_TYPE_PREFIX = "urn:vorpade:problem:"

# Answers to a route without an operation: status -> the reasons it may carry.
UNROUTED_ANSWERS = {
    401: {"unauthorized"},
    404: {"not_found"},
    405: {"not_supported"},
    413: {"malformed"},
    429: {"too_many_attempts"},
}


def _pointer_escape(segment):
    return segment.replace("~", "~0").replace("/", "~1")


class OpenApiChecker:
    def __init__(self, document_path=DEFAULT_DOCUMENT):
        with open(document_path, encoding="utf-8") as f:
            self.document = json.load(f)
        self._validators = {}
        self._routes = []
        for template in self.document["paths"]:
            regex = "".join(
                "[^/]+" if re.fullmatch(r"\{[^/{}]+\}", piece) else re.escape(piece)
                for piece in re.split(r"(\{[^/{}]+\})", template))
            # Literal paths before templated ones, so /v1/encoders never loses to a template.
            self._routes.append((template.count("{"), template, re.compile(regex + r"\Z")))
        self._routes.sort(key=lambda route: route[0])

    def _resolve(self, node, pointer):
        """Follows an OpenAPI $ref (a response object of components) to its target and pointer."""
        while isinstance(node, dict) and "$ref" in node:
            pointer = node["$ref"]
            assert pointer.startswith("#/"), "only references inside the document are supported: " + pointer
            node = self.document
            for segment in pointer[2:].split("/"):
                node = node[segment.replace("~1", "/").replace("~0", "~")]
            pointer = pointer[1:]
        return node, pointer

    def _validator(self, pointer):
        """A validator of the schema at pointer (a JSON pointer into the document)."""
        if pointer not in self._validators:
            schema = {"$ref": DOCUMENT_URI + "#" + urllib.parse.quote(pointer, safe="/~")}
            if Registry is not None:
                resource = DRAFT202012.create_resource(self.document)
                registry = Registry().with_resource(DOCUMENT_URI, resource)
                validator = jsonschema.Draft202012Validator(schema, registry=registry)
            else:
                resolver = jsonschema.RefResolver(base_uri="", referrer=schema,
                                                  store={DOCUMENT_URI: self.document})
                validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
            self._validators[pointer] = validator
        return self._validators[pointer]

    def _validate(self, pointer, body, where):
        errors = sorted(self._validator(pointer).iter_errors(body), key=lambda e: list(e.absolute_path))
        if errors:
            lines = []
            for error in errors[:5]:
                at = "/".join(str(p) for p in error.absolute_path) or "(root)"
                lines.append(f"  at {at}: {error.message[:300]}")
                # Why each branch of a oneOf/anyOf did not match.
                for sub in sorted(error.context or [], key=lambda e: list(e.schema_path))[:8]:
                    sub_at = "/".join(str(p) for p in sub.absolute_path) or "(root)"
                    branch = "/".join(str(p) for p in sub.relative_schema_path)
                    lines.append(f"    {branch} at {sub_at}: {sub.message[:300]}")
            raise AssertionError(f"{where}: body does not match {pointer}:\n" + "\n".join(lines) +
                                 "\nbody: " + json.dumps(body, ensure_ascii=False)[:1000])

    def _find_operation(self, method, path):
        """(template, operation) for the request; operation None when the path has no such method,
        template None when no path matches."""
        for _, template, regex in self._routes:
            if regex.match(path):
                return template, self.document["paths"][template].get(method)
        return None, None

    def check_response(self, method, path, status, content_type, body_bytes):
        method = method.lower()
        assert method in METHODS, f"not an HTTP method: {method!r}"
        path = path.split("?", 1)[0]
        status = int(status)
        where = f"{method.upper()} {path} -> {status}"
        media_type = (content_type or "").split(";", 1)[0].strip().lower()

        template, operation = self._find_operation(method, path)
        if operation is None:
            return self._check_unrouted(template, media_type, status, body_bytes, where)

        responses = operation.get("responses", {})
        key = next((k for k in (str(status), f"{str(status)[0]}XX", "default") if k in responses), None)
        if key is None:
            raise AssertionError(f"{where}: status {status} is not documented for "
                                 f"{method.upper()} {template} (documented: {', '.join(responses)})")
        base = f"/paths/{_pointer_escape(template)}/{method}/responses/{key}"
        response, pointer = self._resolve(responses[key], base)

        content = response.get("content")
        if not content:
            if body_bytes:
                raise AssertionError(f"{where}: the response has no body in the document, got "
                                     f"{len(body_bytes)} bytes")
            return None
        if media_type not in content:
            raise AssertionError(f"{where}: media type {content_type!r} is not documented "
                                 f"(documented: {', '.join(content)})")
        body = self._parse(body_bytes, where)
        schema_pointer = f"{pointer}/content/{_pointer_escape(media_type)}/schema"
        self._validate(schema_pointer, body, where)
        if media_type == "application/problem+json":
            self._check_problem_fields(body, status, where)
        return body

    def _check_unrouted(self, template, media_type, status, body_bytes, where):
        what = "no operation for this method on " + template if template else "no documented path"
        reasons = UNROUTED_ANSWERS.get(status)
        if reasons is None or (template is None and status == 405) or (template is not None and status == 404):
            raise AssertionError(f"{where}: {what}; the answer would be "
                                 f"{'405' if template else '404'} with a problem, got {status}")
        if media_type != "application/problem+json":
            raise AssertionError(f"{where}: {what}; a problem (application/problem+json) was expected, "
                                 f"got {media_type!r}")
        body = self._parse(body_bytes, where)
        self._validate("/components/schemas/Problem", body, where)
        if body["reason"] not in reasons:
            raise AssertionError(f"{where}: {what}; reason {body['reason']!r} is not one of {sorted(reasons)}")
        self._check_problem_fields(body, status, where)
        return body

    @staticmethod
    def _parse(body_bytes, where):
        try:
            return json.loads(body_bytes.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise AssertionError(f"{where}: body is not UTF-8 JSON ({e}): {body_bytes[:200]!r}") from None

    @staticmethod
    def _check_problem_fields(body, status, where):
        if body.get("status") != status:
            raise AssertionError(f"{where}: the problem's status is {body.get('status')!r}")
        if body.get("type") != PROBLEM_TYPE_PREFIX + str(body.get("reason")):
            raise AssertionError(f"{where}: the problem's type {body.get('type')!r} is not its reason's "
                                 f"({PROBLEM_TYPE_PREFIX}{body.get('reason')})")


_default = None


def check_response(method, path, status, content_type, body_bytes):
    """Checks one response against docs/openapi.json; see the module's description."""
    global _default
    if _default is None:
        _default = OpenApiChecker()
    return _default.check_response(method, path, status, content_type, body_bytes)


def main(argv):
    if len(argv) != 2:
        print("usage: openapi_check.py RESPONSES.jsonl", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            r = json.loads(line)
            try:
                check_response(r["method"], r["path"], r["status"], r["contentType"], r["body"].encode("utf-8"))
            except AssertionError as e:
                print(f"{argv[1]}:{number}: {e}", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
