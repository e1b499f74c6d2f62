/*
 * Turns the query parameters of a trail request into a TrailFilter and back into query text.
 * ReadTrailRequest keeps the texts as entered beside the filter built from them, so the form can
 * show them again, and collects a message for a date or card number it could not use. Query writes
 * those texts under the same parameter names, which must match on both sides.
 */
#include "web/TrailRequest.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/DateTime.h"
#include "web/ConsoleRequest.h"
#include "web/WebPages.h"

namespace web {

namespace {

// Takes the ten characters of a date such as 2024-05-01 and reads them as midnight. The length
// check turns away 2024-5-1, or a text that already has a time.
std::optional<platform::DateTime> Day(const std::string& text) {
    if (text.size() != 10) return std::nullopt;
    return platform::ParseDateTime(text + " 00:00:00");
}

}  // namespace

std::string TrailRequest::Query() const {
    return "room=" + UrlEncode(roomText) + "&from=" + UrlEncode(fromText) + "&to=" + UrlEncode(toText) +
           "&op=" + UrlEncode(operation) + "&result=" + UrlEncode(result) + "&desk=" + UrlEncode(desk) +
           "&guest=" + UrlEncode(guest) + "&reg=" + UrlEncode(registerId) + "&card=" + UrlEncode(cardText);
}

TrailRequest ReadTrailRequest(const httplib::Request& request, RecordStore* store) {
    TrailRequest trail;
    trail.roomText = Param(request, "room");
    trail.fromText = Param(request, "from");
    trail.toText = Param(request, "to");
    trail.operation = Param(request, "op");
    trail.result = Param(request, "result");
    trail.desk = Param(request, "desk");
    trail.guest = Param(request, "guest");
    trail.registerId = Param(request, "reg");
    trail.cardText = Param(request, "card");
    if (!trail.roomText.empty()) {
        // The entered text is the fallback: it stays as the room key when no PMS room of that
        // number is found or there is no store.
        trail.filter.Room = trail.roomText;
        // A PMS room number stands for its lock's room key.
        if (store) {
            if (const auto room = store->FindPmsRoom(trail.roomText))
                trail.filter.Room = room->BuildingCode + room->FloorCode + room->RoomNo;
        }
    }
    if (!trail.fromText.empty()) {
        trail.filter.From = Day(trail.fromText);
        if (!trail.filter.From) trail.problems.push_back("起始日期 “" + trail.fromText + "” 无效，未使用");
    }
    if (!trail.toText.empty()) {
        if (const auto day = Day(trail.toText)) {
            // The end day counts in full: 2024-05-31 gives an Until of 2024-06-01 00:00.
            trail.filter.Until = *day + std::chrono::days(1);
        } else {
            trail.problems.push_back("截止日期 “" + trail.toText + "” 无效，未使用");
        }
    }
    if (trail.operation == "IssueCard" || trail.operation == "ReadCard" || trail.operation == "EraseCard") {
        trail.filter.Operation = trail.operation;
    } else {
        // Cleared so that the form and Query do not carry on an operation the filter ignores.
        trail.operation.clear();
    }
    if (trail.result == "ok") trail.filter.Result = TrailFilter::Outcome::Succeeded;
    if (trail.result == "failed") trail.filter.Result = TrailFilter::Outcome::Failed;
    trail.filter.Desk = trail.desk;
    trail.filter.Guest = trail.guest;
    trail.filter.RegisterId = trail.registerId;
    if (!trail.cardText.empty()) {
        // The desk's word for the number a blank card reads as stands for that number.
        const std::string digits = trail.cardText == "空白卡" ? "16777215" : trail.cardText;
        // Eight digits at most keep std::stoll within range, the largest value being 99999999.
        // Signs and spaces fail the digit test, and empty text was excluded above.
        if (digits.size() <= 8 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            trail.filter.CardNo = std::stoll(digits);
        } else {
            trail.problems.push_back("卡号 “" + trail.cardText + "” 无效（应为数字），未使用");
        }
    }
    return trail;
}

}  // namespace web
