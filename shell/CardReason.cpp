/*
 * Maps card reasons to their codes and Chinese texts, and codes back to reasons, by scanning one
 * constant table. Both forward lookups share a row search that ends in a fallback row rather than
 * failing; the reverse lookup answers an unknown code with nullopt. The returned views point at
 * string literals, so they stay valid for the whole run.
 */
#include "shell/CardReason.h"

#include <iterator>

namespace {

struct ReasonRow {
    CardReason reason;
    std::string_view code;
    std::string_view text;
};

// A new enum value needs a row here, or its code and text come out as those of Error. Rows are
// found by value, so their order is free except for the first, which is RowOf's last fallback.
// Codes must differ, as ReasonFromCode takes the first match.
constexpr ReasonRow kReasons[] = {
    {CardReason::None, "", ""},
    {CardReason::NoCard, "no_card", "读卡器上没有卡"},
    {CardReason::BlankCard, "blank_card", "空白卡"},
    {CardReason::OtherHotel, "other_hotel", "不是本酒店的卡"},
    {CardReason::OtherRoom, "other_room", "不是该房间的卡"},
    {CardReason::NotGuestCard, "not_guest_card", "不是客人卡"},
    {CardReason::WriteRefused, "write_refused", "写卡被拒绝"},
    {CardReason::EncoderNotConnected, "encoder_not_connected", "编码器未连接"},
    {CardReason::EncoderFault, "encoder_fault", "编码器故障"},
    {CardReason::UnknownEncoder, "unknown_encoder", "编码器不存在"},
    {CardReason::Busy, "busy", "编码器忙"},
    {CardReason::QueueFull, "queue_full", "编码器排队已满"},
    {CardReason::CardNotChanged, "card_not_changed", "请更换卡片"},
    {CardReason::NextCardMissing, "next_card_missing", "未放上下一张卡"},
    {CardReason::DatabaseUnavailable, "database_unavailable", "记录库不可用"},
    {CardReason::CounterUnavailable, "counter_unavailable", "卡号计数无法保存"},
    {CardReason::Stopping, "stopping", "服务正在停止"},
    {CardReason::PeerGone, "peer_gone", "对方已关闭连接"},
    {CardReason::Malformed, "malformed", "请求格式错误"},
    {CardReason::RoomNotConfigured, "room_not_configured", "房间未配置"},
    {CardReason::StayInvalid, "stay_invalid", "入住时间无效"},
    {CardReason::NotSupported, "not_supported", "不支持的请求"},
    {CardReason::Error, "error", "操作出错"},
    {CardReason::Unauthorized, "unauthorized", "未授权"},
    {CardReason::Forbidden, "forbidden", "令牌无此权限"},
    {CardReason::TooManyAttempts, "too_many_attempts", "尝试次数过多，请稍后再试"},
    {CardReason::NotFound, "not_found", "没有该资源"},
    {CardReason::IdempotencyKeyReused, "idempotency_key_reused", "该幂等键已用于另一个请求"},
    {CardReason::InProgress, "in_progress", "相同的请求仍在处理中"},
    {CardReason::OutcomeUnknown, "outcome_unknown", "该请求上次未完成，结果未知"},
};

const ReasonRow& RowOf(CardReason reason) {
    for (const ReasonRow& row : kReasons) {
        if (row.reason == reason) return row;
    }
    // Unreachable for a reason of the enum; Error's row otherwise.
    for (const ReasonRow& row : kReasons) {
        if (row.reason == CardReason::Error) return row;
    }
    // Gives the function a return on the remaining path; while the table has an Error row, the
    // loop above returns first.
    return kReasons[0];
}

}  // namespace

std::string_view ReasonCode(CardReason reason) {
    return RowOf(reason).code;
}

std::string_view ReasonText(CardReason reason) {
    return RowOf(reason).text;
}

std::optional<CardReason> ReasonFromCode(std::string_view code) {
    // None's row has the empty code, so without this test an empty text would be read as None,
    // that is as success.
    if (code.empty()) return std::nullopt;
    for (const ReasonRow& row : kReasons) {
        if (row.code == code) return row.reason;
    }
    return std::nullopt;
}
