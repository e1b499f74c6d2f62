/*
 * Runs the window of a card encoder demo, where each button click becomes library calls followed
 * by a message box with the outcome. Button1 opens a port and keeps its handle in the global
 * hCommDev, which the later port and card calls use; SetPortOpen enables the controls to match.
 * Writing a card checks that one is present, collects the input fields, calls the library with a
 * CardHexBuffer, shows the returned data and, on success, raises the card number. Guest cards have
 * their own handler with a read-back, while the twelve management cards share IssueManagementCard
 * and differ only by their row in kManagementCards.
 */
#include "demo/Unit1.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QStringList>
#include <array>
#include <cstring>
#include <string>

#include "cardenc/CardEncApi.h"
#include "guisupport/MessageBox.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "ui_Unit1.h"

// Starts at 0, which is no open port: handles begin at 1. The lambdas of kManagementCards read it
// when they are called, so reopening a port needs no change to the table.
int32_t hCommDev = 0;

namespace {

// The title "提示" heads notes as well as errors and warnings, "恭喜" heads successes, and "遗憾" only a
// failed close.
const QString kTipTitle = QStringLiteral("提示");
const QString kCongratsTitle = QStringLiteral("恭喜");
const QString kSorryTitle = QStringLiteral("遗憾");

// Fixed demonstration values of the management cards.
constexpr int32_t kLostCardNo = 123456;
// Type 8 sets one group number, as the list shown by BitBtn13Click explains.
constexpr uint8_t kGroupTypeSetOne = 8;
constexpr uint8_t kGroupNo = 123;
// Together with kEndTime this spans the whole day as HHMM, for the group, floor and building
// cards.
const char* const kBeginTime = "0000";
const char* const kEndTime = "2359";

// Takes 64 bits so that a card number plus one can be shown even at the top of the int32_t range.
QString Num(int64_t value) {
    return QString::number(value);
}

// The 25-byte card data area, filled with spaces before each call; one guard byte more so the
// text can always be read up to its first NUL.
struct CardHexBuffer {
    std::array<char, kCardEncHexSize + 1> bytes{};
    CardHexBuffer() {
        // The fill covers the guard byte too, so the NUL has to be set after it. If a call writes
        // nothing, the buffer reads as spaces.
        bytes.fill(' ');
        bytes[kCardEncHexSize] = '\0';
    }
    char* data() { return bytes.data(); }
};

// Restores the default cursor of a widget when the operation ends, however it ends.
class CursorGuard {
public:
    // The widget is not owned and must outlive the guard.
    CursorGuard(QWidget* widget, Qt::CursorShape shape) : widget_(widget) { widget_->setCursor(shape); }
    ~CursorGuard() { widget_->unsetCursor(); }
    CursorGuard(const CursorGuard&) = delete;
    CursorGuard& operator=(const CursorGuard&) = delete;

private:
    QWidget* widget_;
};

}  // namespace

// Everything one management card call needs; text arguments are ANSI.
struct ManagementCardArgs {
    int32_t coID = 0;
    int32_t CardNo = 0;
    std::string LockNo;
    // Ten digits, yyMMddHHmm; only TimeSetCard passes it.
    std::string ClockTime;
    std::string FloorNo;
    std::string BuildingNo;
    // Six digits, yyMMdd; the last valid day passed for the group, floor and building cards.
    std::string EndDate;
    // Points into the CardHexBuffer of the running IssueManagementCard call and is not owned.
    char* cardHexStr = nullptr;
};

// The members are plain function pointers, so the lambdas of a row cannot capture anything:
// whatever varies between calls has to come through the arguments or hCommDev.
struct TForm1::ManagementCard {
    const char* function;  // the library function, as the messages name it
    bool usesLockNo;       // passes the whole lock number (refused when too long)
    int32_t (*call)(const ManagementCardArgs& a);
    // Called only after `call` returned 1, with the same arguments, so the text can name the floor
    // or building just written.
    QString (*successText)(const ManagementCardArgs& a);
};

namespace {

using Card = TForm1::ManagementCard;
using Args = ManagementCardArgs;

// Library text is ANSI while QString::fromStdString expects UTF-8, so it has to pass through here
// before it reaches a widget.
QString Text(const std::string& ansi) {
    return QString::fromStdString(platform::AnsiToUtf8(ansi));
}

// One row per button, BitBtn7 to BitBtn18 in order.
const std::array<Card, 12> kManagementCards{{
    {"SystemCard", false, [](const Args& a) { return SystemCard(hCommDev, a.coID, a.CardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("SystemCard调用成功"); }},
    {"SealCard", false, [](const Args& a) { return SealCard(hCommDev, a.coID, a.CardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("SealCard调用成功"); }},
    {"RecordCard", false, [](const Args& a) { return RecordCard(hCommDev, a.coID, a.CardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("RecordCard调用成功"); }},
    {"RoomSetCard", true,
     [](const Args& a) { return RoomSetCard(hCommDev, a.coID, a.CardNo, a.LockNo.c_str(), a.cardHexStr); },
     [](const Args&) { return QStringLiteral("RoomSetCard调用成功"); }},
    {"TimeSetCard", false,
     [](const Args& a) { return TimeSetCard(hCommDev, a.coID, a.CardNo, a.ClockTime.c_str(), a.cardHexStr); },
     [](const Args&) { return QStringLiteral("TimeSetCard调用成功"); }},
    {"LimitCard", false,
     [](const Args& a) { return LimitCard(hCommDev, a.coID, a.CardNo, kLostCardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("LimitCard调用成功，挂失的卡号为") + Num(kLostCardNo); }},
    {"GroupCardSet", false,
     [](const Args& a) {
         return GroupCardSet(hCommDev, a.coID, a.CardNo, kGroupTypeSetOne, kGroupNo, a.cardHexStr);
     },
     [](const Args&) { return QStringLiteral("GroupCard调用成功，设置的组号为") + Num(kGroupNo); }},
    {"GroupCard", false,
     [](const Args& a) {
         // Uses the same group number as the GroupCardSet row, so the demo's two group cards
         // belong together.
         return GroupCard(hCommDev, a.coID, a.CardNo, kGroupNo, kBeginTime, kEndTime, a.EndDate.c_str(),
                          a.cardHexStr);
     },
     [](const Args&) { return QStringLiteral("GroupCard调用成功，组号为") + Num(kGroupNo); }},
    {"EmergencyCard", false,
     [](const Args& a) { return EmergencyCard(hCommDev, a.coID, a.CardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("EmergencyCard调用成功，应急卡开门后门锁处于常卡状态"); }},
    {"MasterCard", false, [](const Args& a) { return MasterCard(hCommDev, a.coID, a.CardNo, a.cardHexStr); },
     [](const Args&) { return QStringLiteral("MasterCard调用成功"); }},
    {"FloorCard", false,
     [](const Args& a) {
         // With the lock number "102003" the floor is "102", that is building 1, floor 02; the
         // building row below passes just "1".
         return FloorCard(hCommDev, a.coID, a.CardNo, a.FloorNo.c_str(), kBeginTime, kEndTime,
                          a.EndDate.c_str(), a.cardHexStr);
     },
     [](const Args& a) { return QStringLiteral("FloorCard调用成功，楼层号为") + Text(a.FloorNo); }},
    {"BuildingCard", false,
     [](const Args& a) {
         return BuildingCard(hCommDev, a.coID, a.CardNo, a.BuildingNo.c_str(), kBeginTime, kEndTime,
                             a.EndDate.c_str(), a.cardHexStr);
     },
     [](const Args& a) { return QStringLiteral("BuildingCard调用成功，楼栋号为") + Text(a.BuildingNo); }},
}};

int32_t ToInt(const QLineEdit* edit) {
    return platform::StrToInt(edit->text().toStdString());
}

// The result may hold more bytes than the text has characters, so lengths for the library must be
// measured on it and not on the QString.
std::string ToAnsi(const QString& text) {
    return platform::Utf8ToAnsi(text.toStdString());
}

}  // namespace

// setupUi creates the widgets and has to come first. The fixed size is set before the centring,
// which uses width() and height().
TForm1::TForm1(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TForm1>()) {
    ui->setupUi(this);
    // With CustomizeWindowHint the window gets just the listed parts: a title and a close button,
    // no minimise or maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(848, 631);

    QFont font;
    font.setFamilies(
        {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
    // A size in pixels keeps the text in step with the fixed window size, whatever the font
    // resolution of the screen.
    font.setPixelSize(12);
    setFont(font);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // For 848 by 631 the corner lies 424 left of and 315 above the centre of the usable area.
        // Without a primary screen the window system chooses the place.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    // The slot names do not follow Qt's on_object_signal pattern, so setupUi does not connect
    // them; a new button needs its own line here.
    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(ui->cmdExit, &QPushButton::clicked, this, &TForm1::cmdExitClick);
    connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(ui->BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
    connect(ui->BitBtn4, &QPushButton::clicked, this, &TForm1::BitBtn4Click);
    connect(ui->BitBtn5, &QPushButton::clicked, this, &TForm1::BitBtn5Click);
    connect(ui->BitBtn6, &QPushButton::clicked, this, &TForm1::BitBtn6Click);
    connect(ui->BitBtn7, &QPushButton::clicked, this, &TForm1::BitBtn7Click);
    connect(ui->BitBtn8, &QPushButton::clicked, this, &TForm1::BitBtn8Click);
    connect(ui->BitBtn9, &QPushButton::clicked, this, &TForm1::BitBtn9Click);
    connect(ui->BitBtn10, &QPushButton::clicked, this, &TForm1::BitBtn10Click);
    connect(ui->BitBtn11, &QPushButton::clicked, this, &TForm1::BitBtn11Click);
    connect(ui->BitBtn12, &QPushButton::clicked, this, &TForm1::BitBtn12Click);
    connect(ui->BitBtn13, &QPushButton::clicked, this, &TForm1::BitBtn13Click);
    connect(ui->BitBtn14, &QPushButton::clicked, this, &TForm1::BitBtn14Click);
    connect(ui->BitBtn15, &QPushButton::clicked, this, &TForm1::BitBtn15Click);
    connect(ui->BitBtn16, &QPushButton::clicked, this, &TForm1::BitBtn16Click);
    connect(ui->BitBtn17, &QPushButton::clicked, this, &TForm1::BitBtn17Click);
    connect(ui->BitBtn18, &QPushButton::clicked, this, &TForm1::BitBtn18Click);

    SetPortOpen(false);
}

// Defined here because unique_ptr needs the complete Ui::TForm1 to delete it, and the header only
// declares that type.
TForm1::~TForm1() = default;

void TForm1::SetGetCardInfoForTesting(GetCardInfoFunction function) {
    getCardInfo = std::move(function);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; skipping them keeps what the user has typed.
    if (!event->spontaneous()) FormShow();
}

// Showing the window does the same as pressing BitBtn4: it fills in the sample values.
void TForm1::FormShow() {
    BitBtn4Click();
}

// Opening and exit are possible only while the port is closed, everything else only while it is
// open. Disabling a group box also disables the buttons inside it.
void TForm1::SetPortOpen(bool open) {
    ui->Button1->setEnabled(!open);
    ui->cmdExit->setEnabled(!open);
    ui->Button2->setEnabled(open);
    ui->Button3->setEnabled(open);
    ui->GroupBox4->setEnabled(open);
    ui->GroupBox5->setEnabled(open);
    ui->GroupBox6->setEnabled(open);
}

void TForm1::ShowCardData(const char* cardHexStr) {
    // The bound stops the read after the library's bytes even if they contain no NUL. Callers show
    // the data before they look at the result, so it also appears after a failed write.
    ui->edt_CardData->setText(Text(std::string(cardHexStr, strnlen(cardHexStr, kCardEncHexSize))));
}

int32_t TForm1::ReadCardInfo(QString& text) {
    // Room to spare beyond the 129 bytes the library may fill, so the text always ends.
    std::array<char, kCardEncInfoSize + 1> info{};
    // Chosen anew on each read, so a replacement takes effect at once and an empty function falls
    // back to the library.
    const int32_t r = getCardInfo ? getCardInfo(hCommDev, info.data()) : GetCardInfo(hCommDev, info.data());
    // Filled whatever the result is; callers must judge r before they use the text.
    text = Text(std::string(info.data(), strnlen(info.data(), kCardEncInfoSize)));
    return r;
}

bool TForm1::CheckCardPresent() {
    QString text;
    const int32_t r = ReadCardInfo(text);
    // A negative value is reported as a connection failure with its code. 0, or a value above the
    // blank card's 16777215, means no valid card. A blank card passes, since it can be written.
    if (r < 0) {
        MessageBox::error(this, kTipTitle, QStringLiteral("发卡器连接失败，请检查！错误代码：") + Num(r));
        return false;
    }
    if (r >= 1 && r <= kCardEncBlankCard) return true;
    MessageBox::warning(this, kTipTitle, QStringLiteral("发卡器的感应区没有有效卡"));
    return false;
}

// Counts ANSI bytes, not characters. Shorter numbers pass, even an empty one. Callers must ask
// before the write, because the message says that the card was not written.
bool TForm1::LockNoFits(const std::string& lockNoAnsi) {
    if (lockNoAnsi.size() <= kCardEncLockNoLength) return true;
    MessageBox::error(this, kTipTitle,
                      QStringLiteral("锁号最多6位，请检查锁号：") + ui->edt_LockNo->text() +
                          QStringLiteral("（卡片没有写入）"));
    return false;
}

void TForm1::Button1Click() {
    // The position gives the port number, so the order matters: com3 at index 2 means port 3. With
    // no button checked portNo stays 0, and OpenPort gets that.
    const std::array<QRadioButton*, 6> ports{ui->com1, ui->com2, ui->com3, ui->com4, ui->com5, ui->com6};
    int32_t portNo = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i]->isChecked()) portNo = static_cast<int32_t>(i) + 1;
    }
    hCommDev = OpenPort(portNo);
    if (hCommDev >= 1) {
        MessageBox::information(this, kCongratsTitle, QStringLiteral("端口打开成功"));
        ui->edt_hCommDev->setText(Num(hCommDev));
        SetPortOpen(true);
    } else {
        MessageBox::error(this, kTipTitle, QStringLiteral("端口打开失败，错误代码：") + Num(hCommDev));
    }
}

void TForm1::Button2Click() {
    if (ClosePort(hCommDev) == 1) {
        MessageBox::information(this, kCongratsTitle, QStringLiteral("关闭端口成功"));
    } else {
        MessageBox::warning(this, kSorryTitle, QStringLiteral("关闭端口失败"));
    }
    // The window goes back to the closed state even when closing failed, so that Button1 can be
    // used again.
    SetPortOpen(false);
}

void TForm1::cmdExitClick() {
    close();
    // close() affects this window alone; quit() ends the event loop even if others are still open.
    QApplication::quit();
}

bool TForm1::ReadWrittenCard(int32_t& r, QString& text) {
    r = ReadCardInfo(text);
    // Tested first because 16777215 lies just above the last serial, 16777214, and would otherwise
    // be reported as a read failure. r and text are set in every case.
    if (r == kCardEncBlankCard) {
        MessageBox::information(this, kTipTitle, QStringLiteral("卡号为16777215，表示该卡是空白卡"));
        return false;
    }
    if (r < 1 || r > kCardEncLastSerial) {
        MessageBox::error(this, kTipTitle, QStringLiteral("读卡失败，错误代码：") + Num(r));
        return false;
    }
    return true;
}

void TForm1::Button3Click() {
    int32_t r = 0;
    QString text;
    // Characters 1 to 5 of the card text are the hotel number, so a written card can supply the
    // value for the next ones.
    if (ReadWrittenCard(r, text)) ui->edt_coID->setText(text.mid(1, 5));
}

void TForm1::BitBtn1Click() {
    Buzzer(hCommDev);
}

// Cuts the card text at fixed positions: type at 0, hotel at 1 to 5, lock number at 6 to 11, raw
// data from 12. A text starting "600123102003" gives type 6, hotel 00123 and lock 102003, which is
// building 1, floor 02, room 003. The lock line appears only for type 6.
void TForm1::BitBtn3Click() {
    int32_t r = 0;
    QString t;
    if (!ReadWrittenCard(r, t)) return;
    QStringList lines;
    lines << QStringLiteral("卡号：") + Num(r);
    lines << QStringLiteral("卡类型：") + t.mid(0, 1);
    lines << QStringLiteral("酒店标识：") + t.mid(1, 5);
    if (t.mid(0, 1) == QStringLiteral("6")) {
        lines << QStringLiteral("锁号：") + t.mid(6, 6) + QStringLiteral("，即：") + t.mid(6, 1) +
                     QStringLiteral("栋") + t.mid(7, 2) + QStringLiteral("层") + t.mid(9, 3) +
                     QStringLiteral("房");
    }
    lines << QStringLiteral("串口原始数据：");
    // 48 hex digits, the 24 bytes of card memory.
    lines << t.mid(12, 48);
    MessageBox::information(this, kCongratsTitle, lines.join(QChar(u'\r')));
}

void TForm1::BitBtn2Click() {
    // Lives until the handler returns, so each early return below restores the cursor too.
    CursorGuard hourglass(ui->BitBtn2, Qt::WaitCursor);
    if (!CheckCardPresent()) return;

    const int32_t coID = ToInt(ui->edt_coID);
    const int32_t CardNo = ToInt(ui->edt_CardNo);
    const std::string LockNo = ToAnsi(ui->edt_LockNo->text());

    // The check-out is the picker's date at the time of day of the time picker.
    QDateTime checkOut(ui->DateTimePicker1->date(), ui->DateTimePicker2->time());
    // Puts the combined value back, so the date picker also holds the time chosen in the other
    // one.
    ui->DateTimePicker1->setDateTime(checkOut);
    const std::string eTime = checkOut.toString(QStringLiteral("yyMMddHHmm")).toStdString();

    // Keeps the low byte only: 255 stays 255, 257 becomes 1.
    const auto Dai = static_cast<uint8_t>(ToInt(ui->edt_Dai) & 0xFF);
    const uint8_t Deadbolt = ui->RadioButton1->isChecked() ? 1 : 0;
    // The last check before the card is touched; from the next call on, a failure may concern a
    // card already written.
    if (!LockNoFits(LockNo)) return;

    CardHexBuffer cardHexStr;
    const int32_t result =
        GuestCard(hCommDev, coID, CardNo, LockNo.c_str(), eTime.c_str(), Dai, Deadbolt, cardHexStr.data());
    ShowCardData(cardHexStr.data());
    if (result != 1) {
        MessageBox::error(this, kTipTitle, QStringLiteral("函数GuestCard调用失败，错误代码：") + Num(result));
        return;
    }

    QString readBack;
    // Success from GuestCard is not taken as proof: the card is read again and must report the
    // number just written. An error code, a blank card or another card's number all end here,
    // before the card number is raised.
    const int32_t r = ReadCardInfo(readBack);
    if (r != CardNo) {
        MessageBox::error(this, kTipTitle, QStringLiteral("写后读失败，读卡返回值：") + Num(r));
        return;
    }
    // Raised only after the read-back, so a failed card keeps its number for the next try.
    // Widening before the addition avoids overflow.
    ui->edt_CardNo->setText(Num(int64_t{CardNo} + 1));
    Buzzer(hCommDev);
    MessageBox::information(this, kCongratsTitle, QStringLiteral("制卡成功"));
}

// Restores the sample values and a check-out tomorrow at 14:00. The hotel number and the deadbolt
// choice are not touched.
void TForm1::BitBtn4Click() {
    ui->edt_CardNo->setText(QStringLiteral("10001"));
    ui->edt_LockNo->setText(QStringLiteral("102003"));
    ui->edt_Dai->setText(QStringLiteral("0"));
    const QDateTime picked = ui->DateTimePicker1->dateTime();
    ui->DateTimePicker1->setDateTime(QDateTime(QDate::currentDate().addDays(1), picked.time()));
    ui->DateTimePicker2->setTime(QTime::fromString(QStringLiteral("14:00"), QStringLiteral("HH:mm")));
    ui->edt_CardData->clear();
}

void TForm1::BitBtn5Click() {
    // A blank card passes this check as well, so erasing one is attempted like any other.
    if (!CheckCardPresent()) return;
    const int32_t result = EraseCard(hCommDev);
    if (result == 1) {
        Buzzer(hCommDev);
        MessageBox::information(this, kCongratsTitle, QStringLiteral("函数EraseCard调用成功"));
    } else {
        MessageBox::error(this, kTipTitle, QStringLiteral("函数EraseCard调用失败，错误代码：") + Num(result));
    }
}

void TForm1::BitBtn6Click() {
    // Needs no port handle. Any value from 1001 to 2999 counts as normal; the failure text points
    // to mismatched data types between program and library.
    const int16_t result = test();
    if (result >= 1001 && result <= 2999) {
        MessageBox::information(this, kCongratsTitle, QStringLiteral("简单测试结果：正常"));
    } else {
        MessageBox::error(this, kTipTitle, QStringLiteral("失败，可能是数据类型不匹配"));
    }
}

// Takes the steps of a guest card without the read-back: a result of 1 alone decides success. What
// differs between kinds comes from the row.
void TForm1::IssueManagementCard(const ManagementCard& card) {
    if (!CheckCardPresent()) return;

    Args args;
    args.coID = ToInt(ui->edt_coID);
    args.CardNo = ToInt(ui->edt_CardNo);
    const QString lockNo = ui->edt_LockNo->text();
    args.LockNo = ToAnsi(lockNo);
    // Cut from the QString before the conversion, so a character of several ANSI bytes is never
    // split. "102003" gives floor "102" and building "1".
    args.FloorNo = ToAnsi(lockNo.left(3));
    args.BuildingNo = ToAnsi(lockNo.left(1));
    // Read once, so that the clock time and the end date agree even around midnight.
    const QDateTime now = QDateTime::currentDateTime();
    args.ClockTime = now.toString(QStringLiteral("yyMMddHHmm")).toStdString();
    args.EndDate = now.date().addDays(365).toString(QStringLiteral("yyMMdd")).toStdString();
    // Only the RoomSetCard row passes the whole number. The other rows use at most its first three
    // characters, so a long one does not stop them.
    if (card.usesLockNo && !LockNoFits(args.LockNo)) return;

    CardHexBuffer cardHexStr;
    args.cardHexStr = cardHexStr.data();
    const int32_t result = card.call(args);
    ShowCardData(cardHexStr.data());
    if (result != 1) {
        MessageBox::error(this, kTipTitle,
                          QStringLiteral("函数") + QLatin1String(card.function) +
                              QStringLiteral("调用失败，错误代码：") + Num(result));
        return;
    }
    ui->edt_CardNo->setText(Num(int64_t{args.CardNo} + 1));
    Buzzer(hCommDev);
    MessageBox::information(this, kCongratsTitle, card.successText(args));
}

// The row is the button's number minus 7, up to row 11 for BitBtn18. Reordering the table would
// change which card each button writes.
void TForm1::BitBtn7Click() {
    IssueManagementCard(kManagementCards[0]);
}
void TForm1::BitBtn8Click() {
    IssueManagementCard(kManagementCards[1]);
}
void TForm1::BitBtn9Click() {
    IssueManagementCard(kManagementCards[2]);
}
void TForm1::BitBtn10Click() {
    IssueManagementCard(kManagementCards[3]);
}
void TForm1::BitBtn11Click() {
    IssueManagementCard(kManagementCards[4]);
}
void TForm1::BitBtn12Click() {
    IssueManagementCard(kManagementCards[5]);
}

void TForm1::BitBtn13Click() {
    // The list is information only: whatever it shows, the row called afterwards passes type 8
    // with group number 123.
    MessageBox::information(
        this, kTipTitle,
        QStringList{QStringLiteral("组号设置类型："), QStringLiteral("    TypeNo==12 --> 设置全部组号"),
                    QStringLiteral("    TypeNo==8  --> 设置一个组号"),
                    QStringLiteral("    TypeNo==4  --> 清除全部组号"),
                    QStringLiteral("    TypeNo==0  --> 清除一个组号")}
            .join(QChar(u'\r')));
    IssueManagementCard(kManagementCards[6]);
}

void TForm1::BitBtn14Click() {
    IssueManagementCard(kManagementCards[7]);
}
void TForm1::BitBtn15Click() {
    IssueManagementCard(kManagementCards[8]);
}
void TForm1::BitBtn16Click() {
    IssueManagementCard(kManagementCards[9]);
}
void TForm1::BitBtn17Click() {
    IssueManagementCard(kManagementCards[10]);
}
void TForm1::BitBtn18Click() {
    IssueManagementCard(kManagementCards[11]);
}
