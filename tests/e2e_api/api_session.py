"""A cloud PMS's connector against a real vorpaded's key API, every response checked against the
OpenAPI document (openapi_check.py beside this file).

    api_session.py walk BASE TOKEN READ_ONLY_TOKEN SIM_TOOL SIM_DIR   the main paths and the errors
    api_session.py concurrent BASE TOKEN KEY N                        N retries of one key at once
    api_session.py issue BASE TOKEN KEY                               one key; prints its body
    api_session.py retry BASE TOKEN KEY EXPECTED_BODY                 the retry answers that body
    api_session.py lockout BASE                                       wrong tokens slow an address

BASE is http://127.0.0.1:PORT or https://...; with https the CA file is $API_CA. Exits 0 when every
check holds, else prints what did not and exits 1.
"""
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from openapi_check import check_response  # noqa: E402

DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.json")

KEY_BODY = {
    "room": "1203",
    "guest": "张三",
    "registration": "R1001",
    "departure": "2099-12-22T12:00:00",
}


class Api:
    """One kept-alive connection, as a connector holds it; every answer is checked."""

    def __init__(self, base, token=None):
        self.url = urllib.parse.urlsplit(base)
        self.token = token
        self.connection = None

    def connect(self):
        host, port = self.url.hostname, self.url.port
        if self.url.scheme == "https":
            context = ssl.create_default_context(cafile=os.environ["API_CA"])
            context.check_hostname = False
            return http.client.HTTPSConnection(host, port, timeout=60, context=context)
        return http.client.HTTPConnection(host, port, timeout=60)

    def call(self, method, path, body=None, headers=None, token="default", raw=None):
        headers = dict(headers or {})
        token = self.token if token == "default" else token
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body, ensure_ascii=False).encode() if body is not None else None)
        if data is not None:
            headers.setdefault("Content-Type", "application/json")
        for attempt in range(2):
            if self.connection is None:
                self.connection = self.connect()
            try:
                self.connection.request(method, path, body=data, headers=headers)
                response = self.connection.getresponse()
                payload = response.read()
                break
            except (ConnectionError, http.client.RemoteDisconnected, BrokenPipeError):
                # The server closed a kept connection between calls: a connector opens another.
                self.connection.close()
                self.connection = None
                if attempt == 1:
                    raise
        if response.getheader("Connection", "").lower() == "close":
            self.connection.close()
            self.connection = None
        content_type = response.getheader("Content-Type", "")
        if path == "/v1/openapi.json":
            parsed = json.loads(payload)
        else:
            parsed = check_response(method, path, response.status, content_type, payload)
        return response.status, parsed, dict(response.getheaders()), payload


failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def sim(tool, sim_dir, *args):
    subprocess.run([tool, *args], check=True, env=dict(os.environ, CARDENC_SIM_DIR=sim_dir),
                   stdout=subprocess.DEVNULL)


def key_headers(key):
    return {"Idempotency-Key": key}


def walk(base, token, read_token, sim_tool, sim_dir):
    api = Api(base, token)
    status, body, _, _ = api.call("GET", "/v1/health", token=None)
    expect(status == 200 and body["status"] == "ok", f"health: {status} {body}")
    status, document, headers, payload = api.call("GET", "/v1/openapi.json", token=None)
    with open(DOCUMENT, "rb") as shipped:
        expect(status == 200 and json.loads(shipped.read()) == document, "the served document is the shipped one")
    status, body, _, _ = api.call("GET", "/v1/encoders")
    expect(status == 200 and body["encoders"][0]["id"] == "1" and body["encoders"][0]["connected"],
           f"encoders: {body}")

    # A key, its retry on the same connection, and the same key with another body.
    sim(sim_tool, sim_dir, "put", "1", "blank")
    status, made, headers, first = api.call("POST", "/v1/keys", KEY_BODY, key_headers("walk-1"))
    expect(status == 201, f"key: {status} {made}")
    expect(made.get("room") == "1203" and made.get("lock") == "112003" and len(made.get("cards", [])) == 1,
           f"key body: {made}")
    expect(made.get("departure") == "2099-12-22T12:00:00", f"departure as written: {made}")
    expect("Idempotent-Replayed" not in headers, "a first call is no replay")
    status, again, headers, second = api.call("POST", "/v1/keys", dict(reversed(list(KEY_BODY.items()))),
                                              key_headers("walk-1"))
    expect(status == 201 and second == first, f"the retry answers the same: {again}")
    expect(headers.get("Idempotent-Replayed") == "true", f"the retry says it is one: {headers}")
    status, other, _, _ = api.call("POST", "/v1/keys", dict(KEY_BODY, room="1204"), key_headers("walk-1"))
    expect(status == 422 and other["reason"] == "idempotency_key_reused", f"key reused: {status} {other}")

    # The card as the reader shows it, then erased, then a blank one.
    status, card, _, _ = api.call("GET", "/v1/encoders/1/card")
    expect(status == 200 and card.get("cardNo") == made["cards"][0]["cardNo"] and card.get("room") == "1203"
           and card.get("guest") == "张三" and card.get("registration") == "R1001" and card.get("thisHotel"),
           f"read: {status} {card}")
    status, erased, _, _ = api.call("DELETE", "/v1/encoders/1/card", token=token)
    expect(status == 200 and erased.get("erased") is True and erased.get("cardNo") == card.get("cardNo"),
           f"erase: {status} {erased}")
    status, blank, _, _ = api.call("GET", "/v1/encoders/1/card")
    expect(status == 200 and blank == {"encoder": "1", "blank": True}, f"blank: {status} {blank}")

    # Several copies, each on a card of its own (the dispenser lays the next blank one).
    sim(sim_tool, sim_dir, "feed", "1", "3")
    status, copies, _, _ = api.call("POST", "/v1/keys", dict(KEY_BODY, copies=2, duplicate=True), key_headers("walk-2"))
    numbers = [card["cardNo"] for card in copies.get("cards", [])]
    expect(status == 201 and len(numbers) == 2 and numbers[0] != numbers[1], f"two copies: {status} {copies}")

    # What a connector gets wrong, each answered with its problem.
    sim(sim_tool, sim_dir, "remove", "1")
    reader = Api(base, read_token)
    cases = [
        ("no token", api.call("GET", "/v1/encoders", token=None), 401, "unauthorized"),
        ("wrong token", api.call("GET", "/v1/encoders", token="vpk_" + "x" * 43), 401, "unauthorized"),
        ("no scope", reader.call("POST", "/v1/keys", KEY_BODY, key_headers("walk-3")), 403, "forbidden"),
        ("no scope to erase", reader.call("DELETE", "/v1/encoders/1/card"), 403, "forbidden"),
        ("no idempotency key", api.call("POST", "/v1/keys", KEY_BODY), 400, "malformed"),
        ("bad idempotency key", api.call("POST", "/v1/keys", KEY_BODY, key_headers("two words")), 400, "malformed"),
        ("not json", api.call("POST", "/v1/keys", raw=b"{room:", headers=key_headers("walk-4")), 400, "malformed"),
        ("unknown member", api.call("POST", "/v1/keys", dict(KEY_BODY, lockout=True), key_headers("walk-5")),
         400, "malformed"),
        ("unknown room", api.call("POST", "/v1/keys", dict(KEY_BODY, room="9999"), key_headers("walk-6")),
         422, "room_not_configured"),
        ("stay over", api.call("POST", "/v1/keys", dict(KEY_BODY, departure="2001-01-01T12:00:00"),
                               key_headers("walk-7")), 422, "stay_invalid"),
        ("unknown encoder", api.call("POST", "/v1/keys", dict(KEY_BODY, encoder="9"), key_headers("walk-8")),
         422, "unknown_encoder"),
        ("no card to write", api.call("POST", "/v1/keys", KEY_BODY, key_headers("walk-9")), 409, "no_card"),
        ("no card to read", api.call("GET", "/v1/encoders/1/card"), 404, "no_card"),
        ("no such encoder", api.call("GET", "/v1/encoders/9/card"), 404, "unknown_encoder"),
        ("a line break for an id", api.call("GET", "/v1/encoders/1%0A%E4%BC%AA/card"), 404, "unknown_encoder"),
        ("no such path", api.call("GET", "/v1/cards"), 404, "not_found"),
        ("wrong method", api.call("PUT", "/v1/keys", KEY_BODY), 405, "not_supported"),
    ]
    for name, (status, problem, headers, _), want_status, want_reason in cases:
        expect(status == want_status and problem.get("reason") == want_reason,
               f"{name}: {status} {problem}, wanted {want_status} {want_reason}")
        expect(problem.get("type") == "urn:vorpade:problem:" + want_reason, f"{name}: type {problem.get('type')}")
    # A key that made no card is not kept: the same key runs again once a card lies there.
    sim(sim_tool, sim_dir, "put", "1", "blank")
    status, later, headers, _ = api.call("POST", "/v1/keys", KEY_BODY, key_headers("walk-9"))
    expect(status == 201 and "Idempotent-Replayed" not in headers, f"no card, then a card: {status} {later}")


def concurrent(base, token, key, count):
    answers = [None] * count

    def one(i):
        answers[i] = Api(base, token).call("POST", "/v1/keys", KEY_BODY, key_headers(key))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    bodies = {answer[3] for answer in answers}
    expect(all(answer[0] == 201 for answer in answers), f"statuses: {[a[0] for a in answers]}")
    expect(len(bodies) == 1, f"one answer for all: {bodies}")
    replays = sum(1 for answer in answers if answer[2].get("Idempotent-Replayed") == "true")
    expect(replays == count - 1, f"{replays} replays of {count}")
    print(answers[0][3].decode())


def issue(base, token, key):
    status, _, _, payload = Api(base, token).call("POST", "/v1/keys", KEY_BODY, key_headers(key))
    expect(status == 201, f"issue: {status} {payload}")
    print(payload.decode())


def retry(base, token, key, expected):
    status, _, headers, payload = Api(base, token).call("POST", "/v1/keys", KEY_BODY, key_headers(key))
    expect(status == 201 and payload.decode() == expected, f"retry: {status} {payload} wanted {expected}")
    expect(headers.get("Idempotent-Replayed") == "true", f"retry headers: {headers}")


def lockout(base):
    api = Api(base)
    statuses = [api.call("GET", "/v1/encoders", token=f"vpk_wrong{i}")[0] for i in range(6)]
    expect(statuses == [401] * 5 + [429], f"wrong tokens: {statuses}")
    status, problem, headers, _ = api.call("GET", "/v1/encoders", token="vpk_another")
    expect(status == 429 and int(headers.get("Retry-After", "0")) >= 1, f"within the wait: {status} {headers}")


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "walk":
        walk(*args)
    elif command == "concurrent":
        concurrent(args[0], args[1], args[2], int(args[3]))
    elif command == "issue":
        issue(*args)
    elif command == "retry":
        retry(*args)
    elif command == "lockout":
        lockout(*args)
    else:
        raise SystemExit("unknown command " + command)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
