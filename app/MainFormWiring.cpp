#include "app/MainFormWiring.h"

#include <QApplication>
#include <optional>
#include <string>

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "app/HandlerFactory.h"
#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberTestFormUnit.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/SharedObjects.h"

namespace {

// The police provider's current guest as its guest XML, or nullopt when it has none.
std::optional<std::string> PoliceGuestText(TBasePolice& police) {
    const TPoliceGuest* guest = police.GetGuest();
    if (guest == nullptr) return std::nullopt;
    return RenderGuest(*guest);
}

void ShowOptions(QWidget*, int kind) {
    switch (kind) {
        case kDoorlockKind:
            if (Doorlock != nullptr) Doorlock->ShowSettings();
            break;
        case kPoliceKind:
            if (TBasePolice* police = Police.load()) police->ShowSettings();
            break;
        case kMemberKind:
            if (TBaseMember* member = Member.load()) member->ShowSettings();
            break;
        default:
            break;
    }
}

void ShowTest(QWidget* parent, int kind) {
    switch (kind) {
        case kDoorlockKind:
            if (Doorlock != nullptr) ShowDoorlockTestForm(SharedTestCardWriter(), parent);
            break;
        case kPoliceKind:
            if (TBasePolice* police = Police.load()) {
                const std::optional<std::string> text = PoliceGuestText(*police);
                MessageBox::show(parent, MessageBox::Icon::None, Application::title(),
                                 text ? QString::fromStdString(*text)
                                      : QStringLiteral("公安接口当前没有可上报的旅客记录。"));
            }
            break;
        case kMemberKind:
            if (Member.load() != nullptr) ShowMemberTestForm();
            break;
        default:
            break;
    }
}

}  // namespace

TMainFormWiring MainFormWiring() {
    TMainFormWiring wiring;
    wiring.CheckPassword = [](QWidget* parent) { return CheckAdminPassword(parent); };
    wiring.ChangePassword = [](QWidget* parent) { ChangeAdminPassword(parent); };
    wiring.ShowOptions = ShowOptions;
    wiring.ShowTest = ShowTest;
    wiring.CreateHandler = CreateMessageHandler;
    return wiring;
}

TestCardWriter SharedTestCardWriter() {
    return [](const TestGuestCard& card, int64_t& cardNo) {
        return WriteTestGuestCard(Doorlock, SysOption, DoorlockRecordManager, card, cardNo);
    };
}
