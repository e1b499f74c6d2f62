"""The response checker against answers the API gives and answers it must never give; and the
document's reason codes and titles against the server's reason table."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
JSON = "application/json; charset=utf-8"
PROBLEM = "application/problem+json; charset=utf-8"


def problem(status, reason, title, detail="详情", **more):
    return dict(type="urn:vorpade:problem:" + reason, title=title, status=status, detail=detail,
                reason=reason, **more)


KEY = {"cards": [{"cardNo": 17, "encoder": "2"}], "room": "1203", "lock": "101203",
       "arrival": "2026-12-20T14:00:00", "departure": "2026-12-22T12:00:00", "encoder": "2"}
GUEST_CARD = {"encoder": "1", "blank": False, "cardNo": 17, "hotelFlag": 3, "thisHotel": True,
              "guestCard": True, "lock": "101203", "room": "1203", "departure": "2026-12-22T12:00:00",
              "guest": "张三", "registration": "R1001"}
STAFF_CARD = {"encoder": "1", "blank": False, "cardNo": 5, "hotelFlag": 3, "thisHotel": True, "guestCard": False}

# (method, path, status, content type, body)
VALID = [
    ("POST", "/v1/keys", 201, JSON, KEY),
    ("POST", "/v1/keys", 409, PROBLEM,
     problem(409, "next_card_missing", "未放上下一张卡", cards=[{"cardNo": 17, "encoder": "2"}])),
    ("POST", "/v1/keys", 422, PROBLEM, problem(422, "idempotency_key_reused", "该幂等键已用于另一个请求")),
    ("POST", "/v1/keys", 504, PROBLEM, problem(504, "busy", "编码器忙")),
    ("GET", "/v1/encoders", 200, JSON,
     {"encoders": [{"id": "1", "port": "COM1", "connected": True, "busy": False}]}),
    ("GET", "/v1/encoders", 200, "Application/JSON", {"encoders": []}),
    ("GET", "/v1/encoders/1/card", 200, JSON, GUEST_CARD),
    ("GET", "/v1/encoders/1/card", 200, JSON, STAFF_CARD),
    ("GET", "/v1/encoders/1/card", 200, JSON, {"encoder": "1", "blank": True}),
    ("GET", "/v1/encoders/9/card", 404, PROBLEM, problem(404, "unknown_encoder", "编码器不存在")),
    ("DELETE", "/v1/encoders/1/card", 200, JSON, {"encoder": "1", "erased": True, "cardNo": 17}),
    ("DELETE", "/v1/encoders/1/card", 200, JSON, {"encoder": "1", "erased": True}),
    ("GET", "/v1/health", 200, JSON, {"status": "ok", "detail": "ok"}),
    ("GET", "/v1/health?verbose=1", 503, JSON,
     {"status": "unhealthy", "detail": "读卡器不应答: COM1（编码器未连接）"}),
    ("GET", "/v1/nothing", 404, PROBLEM, problem(404, "not_found", "没有该资源")),
    ("PUT", "/v1/keys", 405, PROBLEM, problem(405, "not_supported", "不支持的请求")),
    ("GET", "/v1/encoders/1/card/x", 401, PROBLEM, problem(401, "unauthorized", "未授权")),
]

# (what, method, path, status, content type, body, words the message must hold)
INVALID = [
    ("status not documented", "GET", "/v1/encoders", 404, PROBLEM,
     problem(404, "unknown_encoder", "编码器不存在"), "not documented"),
    ("success as problem media type", "POST", "/v1/keys", 201, PROBLEM, KEY, "media type"),
    ("problem as plain JSON", "POST", "/v1/keys", 400, JSON, problem(400, "malformed", "请求格式错误"), "media type"),
    ("unknown member", "POST", "/v1/keys", 201, JSON, dict(KEY, cardNumber=17), "cardNumber"),
    ("missing member", "POST", "/v1/keys", 201, JSON, {k: v for k, v in KEY.items() if k != "lock"}, "lock"),
    ("no cards", "POST", "/v1/keys", 201, JSON, dict(KEY, cards=[]), "cards"),
    ("lock not six digits", "POST", "/v1/keys", 201, JSON, dict(KEY, lock="1203"), "lock"),
    ("time with zone", "POST", "/v1/keys", 201, JSON, dict(KEY, departure="2026-12-22T12:00:00Z"), "departure"),
    ("card number as text", "POST", "/v1/keys", 201, JSON, dict(KEY, cards=[{"cardNo": "17", "encoder": "2"}]),
     "cardNo"),
    ("guest card without its lock", "GET", "/v1/encoders/1/card", 200, JSON,
     {k: v for k, v in GUEST_CARD.items() if k != "lock"}, "lock"),
    ("written card without its number", "GET", "/v1/encoders/1/card", 200, JSON,
     {k: v for k, v in STAFF_CARD.items() if k != "cardNo"}, "match"),
    ("blank card with a number", "GET", "/v1/encoders/1/card", 200, JSON,
     {"encoder": "1", "blank": True, "cardNo": 3}, "match"),
    ("erase that did not erase", "DELETE", "/v1/encoders/1/card", 200, JSON, {"encoder": "1", "erased": False},
     "erased"),
    ("reason of another status", "POST", "/v1/keys", 409, PROBLEM, problem(409, "stay_invalid", "入住时间无效"),
     "reason"),
    ("unknown reason", "POST", "/v1/keys", 503, PROBLEM, problem(503, "melted", "熔化"), "reason"),
    ("problem status not the response's", "POST", "/v1/keys", 503, PROBLEM,
     problem(500, "error", "操作出错"), "status"),
    ("problem type not its reason's", "POST", "/v1/keys", 504, PROBLEM,
     dict(problem(504, "busy", "编码器忙"), type="urn:vorpade:problem:error"), "type"),
    ("problem without detail", "GET", "/v1/encoders", 401, PROBLEM,
     {k: v for k, v in problem(401, "unauthorized", "未授权").items() if k != "detail"}, "detail"),
    ("healthy status with 503", "GET", "/v1/health", 503, JSON, {"status": "ok", "detail": "ok"}, "unhealthy"),
    ("unknown path not 404", "GET", "/v1/nothing", 200, JSON, {}, "404"),
    ("unknown path with a card reason", "GET", "/v2/keys", 404, PROBLEM,
     problem(404, "no_card", "读卡器上没有卡"), "not_found"),
    ("wrong method not 405", "GET", "/v1/keys", 404, PROBLEM, problem(404, "not_found", "没有该资源"), "405"),
]


def encode(body):
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


class CheckResponseTest(unittest.TestCase):
    def test_answers_the_document_describes_pass(self):
        for method, path, status, content_type, body in VALID:
            with self.subTest(method=method, path=path, status=status, body=body):
                self.assertEqual(openapi_check.check_response(method, path, status, content_type, encode(body)),
                                 body)

    def test_answers_the_document_does_not_describe_fail_with_what_is_wrong(self):
        for what, method, path, status, content_type, body, expected in INVALID:
            with self.subTest(what):
                with self.assertRaises(AssertionError) as caught:
                    openapi_check.check_response(method, path, status, content_type, encode(body))
                self.assertIn(expected, str(caught.exception))

    def test_a_body_that_is_not_utf8_json_fails(self):
        for raw in (b"{\"status\": \"ok\"", "{\"status\": \"正常\"}".encode("gb18030"), b""):
            with self.subTest(raw=raw):
                with self.assertRaisesRegex(AssertionError, "not UTF-8 JSON"):
                    openapi_check.check_response("GET", "/v1/health", 200, JSON, raw)

    def test_every_example_of_the_document_passes_for_its_route(self):
        checker = openapi_check.OpenApiChecker()
        checked = 0
        for template, item in checker.document["paths"].items():
            path = template.replace("{id}", "1")
            for method in openapi_check.METHODS:
                for status, response in item.get(method, {}).get("responses", {}).items():
                    response, _ = checker._resolve(response, "")
                    for media_type, content in response.get("content", {}).items():
                        for name, example in content.get("examples", {}).items():
                            with self.subTest(route=f"{method} {template}", status=status, example=name):
                                checker.check_response(method, path, int(status), media_type + "; charset=utf-8",
                                                       encode(example["value"]))
                                checked += 1
        self.assertGreater(checked, 20)

    def test_the_document_itself_is_its_own_answer(self):
        with open(openapi_check.DEFAULT_DOCUMENT, "rb") as f:
            openapi_check.check_response("GET", "/v1/openapi.json", 200, JSON, f.read())


class ReasonTableTest(unittest.TestCase):
    """The document's reason codes and problem titles are the server's reason table's."""

    def test_codes_and_titles_are_the_tables(self):
        with open(os.path.join(ROOT, "shell", "CardReason.cpp"), encoding="utf-8") as f:
            table = dict(re.findall(r'\{CardReason::\w+, "(\w+)", "([^"]*)"\}', f.read()))
        self.assertIn("no_card", table)
        checker = openapi_check.OpenApiChecker()
        codes = checker.document["components"]["schemas"]["ReasonCode"]["enum"]
        self.assertEqual([c for c in codes if c not in table], [])
        for name, response in checker.document["components"]["responses"].items():
            for example in response["content"]["application/problem+json"]["examples"].values():
                with self.subTest(response=name, reason=example["value"]["reason"]):
                    self.assertEqual(example["value"]["title"], table[example["value"]["reason"]])


if __name__ == "__main__":
    unittest.main()
