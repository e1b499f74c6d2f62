/*
 * Turns the ini file's encoder and workstation sections into settings and fills a pool of slots
 * from them, each with a driver, a queue and a lock. Submit posts a turn to a slot's queue, whose
 * thread takes the slot's lock before it runs the work. Run is built on Submit: its queued work
 * only hands the turn to the calling thread through TurnHandoff and waits there until that thread
 * is done. ProbeIdle and States look in with a zero wait, so they never queue behind a turn. The
 * slot list itself has no lock, so AddConfiguredEncoders has to finish before the first request.
 */
#include "encoder/EncoderPool.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/VorpadeUnit.h"
#include "platform/IniFile.h"
#include "platform/Text.h"
#include "shell/TlsOptions.h"

namespace {

// The one table for both settings: it describes them, reads them, and tells LoadEncoderSettings
// which keys of the section are not encoder ids.
constexpr platform::IniSetting<EncoderSettings> kEncoderSettings[] = {
    {"Encoders", "NextCardSeconds", &EncoderSettings::NextCardSeconds, 30},
    {"Encoders", "ProbeSeconds", &EncoderSettings::ProbeSeconds, 10},
};

}  // namespace

std::vector<platform::SettingInfo> EncoderSettings::Settings() {
    return platform::Describe(kEncoderSettings);
}

EncoderSettings LoadEncoderSettings(const std::string& iniFile) {
    // Certificate names mean something only where clients prove one: a TLS port with ClientCA.
    TlsOptions tls(iniFile);
    tls.Load();
    return LoadEncoderSettings(iniFile, tls.ListenerWanted() && !tls.ClientCA.empty());
}

EncoderSettings LoadEncoderSettings(const std::string& iniFile, bool certificateNames) {
    EncoderSettings settings;
    const platform::IniFile ini(iniFile);
    for (const auto& [id, port] : ini.ReadSection("Encoders")) {
        bool setting = false;
        // Settings and encoder ids share one section, so a key such as "probeseconds" must be
        // recognised in any case, or it would become an encoder.
        for (const auto& known : kEncoderSettings)
            setting = setting || platform::EqualsIgnoringCase(id, known.Key());
        if (setting) continue;
        if (id.size() > kMaxEncoderIdLength) {
            settings.Ignored.push_back("编码器编号超过 " + std::to_string(kMaxEncoderIdLength) +
                                       " 个字符，已忽略: " + id);
            continue;
        }
        settings.Encoders.push_back({id, port});
    }
    for (const auto& setting : kEncoderSettings) setting.Read(ini, settings);
    const bool names = certificateNames;
    for (const auto& [address, id] : ini.ReadSection("Workstations")) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
            settings.Workstations.emplace(ntohl(parsed.s_addr), id);
        } else if (!names || address.find_first_not_of("0123456789.") == std::string::npos) {
            // Without certificate names, or digits and dots only: a mistyped address.
            settings.Ignored.push_back("工作站地址不是 IPv4 地址，已忽略: " + address);
        } else {
            // Stored in lower case because EncoderFor lowers the peer's name before its lookup:
            // "Desk-1" is found as "desk-1".
            settings.WorkstationNames.emplace(platform::LowerAscii(address), id);
        }
    }
    return settings;
}

EncoderPool::EncoderPool() = default;

EncoderPool::~EncoderPool() = default;

void EncoderPool::Add(const std::string& id, const std::string& port, std::unique_ptr<TBaseDoorlock> driver) {
    // Held by pointer, so a slot keeps its address while slots_ grows; queued turns keep a plain
    // Slot pointer.
    auto slot = std::make_unique<Slot>();
    slot->id = id;
    slot->port = port;
    slot->driver = std::move(driver);
    // The first slot borrows the pool's own lock and leaves ownedLock empty, which is why other
    // code must go through `lock`.
    if (slots_.empty()) {
        slot->lock = &operationLock_;
    } else {
        slot->ownedLock = std::make_unique<platform::FifoLock>();
        slot->lock = slot->ownedLock.get();
    }
    slots_.push_back(std::move(slot));
}

// Compares ids exactly, case included; of two slots with the same id the first one is found.
const EncoderPool::Slot* EncoderPool::Find(const std::string& id) const {
    for (const auto& slot : slots_) {
        if (slot->id == id) return slot.get();
    }
    return nullptr;
}

std::vector<std::string> EncoderPool::Ids() const {
    std::vector<std::string> ids;
    for (const auto& slot : slots_) ids.push_back(slot->id);
    return ids;
}

std::vector<EncoderPool::EncoderState> EncoderPool::States() const {
    std::vector<EncoderState> states;
    for (const auto& slot : slots_) {
        // Taken only when free and nobody waits, and given back at once: no work is held up.
        bool busy = slot->queue.Running() || slot->queue.Waiting() > 0 || slot->lock->Waiting() > 0 ||
                    !slot->lock->try_lock_for(std::chrono::seconds(0));
        // The try-lock comes last in the condition above, so `busy` is false only when this thread
        // has just got the lock; unlocking in any other case would release a lock it does not
        // hold.
        if (!busy) slot->lock->unlock();
        std::lock_guard state(slot->stateMutex);
        states.push_back({slot->id, slot->port, busy, slot->connected, slot->problem});
    }
    return states;
}

std::string EncoderPool::FirstId() const {
    return slots_.empty() ? std::string() : slots_.front()->id;
}

TBaseDoorlock* EncoderPool::FirstDriver() const {
    return slots_.empty() ? nullptr : slots_.front()->driver.get();
}

void EncoderPool::SetWorkstations(std::map<uint32_t, std::string> workstations,
                                  std::map<std::string, std::string> names) {
    workstations_ = std::move(workstations);
    workstationNames_ = std::move(names);
}

std::string EncoderPool::EncoderFor(std::optional<uint32_t> peer, const std::string& peerName) const {
    // A name that is not in the table is no error: the search goes on with the address, then with
    // the first encoder.
    if (!peerName.empty()) {
        if (auto it = workstationNames_.find(platform::LowerAscii(peerName)); it != workstationNames_.end())
            return it->second;
    }
    if (peer) {
        if (auto it = workstations_.find(*peer); it != workstations_.end()) return it->second;
    }
    return FirstId();
}

std::optional<EncoderPool::Clock::time_point> EncoderPool::DeadlineAfter(int waitSeconds,
                                                                         Clock::time_point start) {
    if (waitSeconds <= 0) return std::nullopt;
    return start + std::chrono::seconds(waitSeconds);
}

namespace {

// Hands a turn the encoder's thread holds to the thread that asked for it, and waits until that
// thread has done its work.
class TurnHandoff {
public:
    // On the encoder's thread, with the lock held: the asker's turn, until it is done.
    void Give() {
        // Waiting here keeps the encoder's thread inside the turn's work, so its lock stays held
        // and no later turn starts while the asker uses the driver.
        std::unique_lock lock(mutex_);
        state_ = State::Given;
        changed_.notify_all();
        changed_.wait(lock, [this] { return state_ == State::Finished; });
    }
    // The turn ended without being given (or after it was).
    void End(EncoderPool::RunResult result) {
        std::lock_guard lock(mutex_);
        // After a given turn the state is already Finished when `done` reports, so only a turn
        // that never reached Give takes its result from here.
        if (state_ != State::Waiting) return;
        state_ = State::Ended;
        result_ = result;
        changed_.notify_all();
    }
    // The asker: true once the turn is given; false with `result` when it ended without it.
    bool Await(EncoderPool::RunResult& result) {
        std::unique_lock lock(mutex_);
        // The state may have changed before the asker gets here; the predicate is checked first,
        // so an early notification is not lost.
        changed_.wait(lock, [this] { return state_ != State::Waiting; });
        result = result_;
        return state_ == State::Given;
    }
    void Finish() {
        std::lock_guard lock(mutex_);
        state_ = State::Finished;
        changed_.notify_all();
    }

private:
    // Moves from Waiting to Given to Finished, or from Waiting straight to Ended.
    enum class State { Waiting, Given, Ended, Finished };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Waiting;
    EncoderPool::RunResult result_ = EncoderPool::RunResult::Busy;
};

// `ran` counts only when the queue did run the item, since that item may still have missed the
// lock and stored Busy or Stopping.
EncoderPool::RunResult ResultOf(platform::SerialQueue::End end, EncoderPool::RunResult ran) {
    switch (end) {
        case platform::SerialQueue::End::Ran:
            return ran;
        case platform::SerialQueue::End::Expired:
            return EncoderPool::RunResult::Busy;
        case platform::SerialQueue::End::Stopped:
            return EncoderPool::RunResult::Stopping;
        case platform::SerialQueue::End::Withdrawn:
            break;
    }
    return EncoderPool::RunResult::Withdrawn;
}

}  // namespace

EncoderPool::RunResult EncoderPool::Submit(const std::string& id, Turn turn) {
    Slot* slot = const_cast<Slot*>(Find(id));
    if (slot == nullptr) return RunResult::UnknownEncoder;
    if (slot->lock->Closed()) return RunResult::Stopping;
    // What the work came to, once it ran: Ok, or Busy/Stopping when the lock was not had.
    auto ran = std::make_shared<RunResult>(RunResult::Busy);
    platform::SerialQueue::Item item;
    // The same point in time bounds the queue and then the lock: with ten seconds allowed and
    // seven spent in the queue, three are left for the lock.
    item.deadline = turn.deadline;
    item.tag = turn.tag;
    item.work = [slot, ran, deadline = turn.deadline, work = turn.work] {
        // The dialogs take the lock too: a turn may still wait for one of them.
        if (!slot->lock->try_lock_until(deadline)) {
            *ran = slot->lock->Closed() ? RunResult::Stopping : RunResult::Busy;
            return;
        }
        // Adopts the lock taken above, so it is released on return and also when the work throws.
        // The result becomes Ok before the work starts, so a throwing turn still ends as Ok.
        std::unique_lock<platform::FifoLock> hold(*slot->lock, std::adopt_lock);
        *ran = RunResult::Ok;
        try {
            work(slot->driver.get());
        } catch (...) {
            // Asynchronous work reports its own failures; a synchronous turn carries them itself.
        }
    };
    item.done = [ran, done = std::move(turn.done)](platform::SerialQueue::End end) {
        if (done) done(ResultOf(end, *ran));
    };
    switch (slot->queue.Post(std::move(item), turn.maxWaiting)) {
        case platform::SerialQueue::Admission::Queued:
            return RunResult::Ok;
        case platform::SerialQueue::Admission::Full:
            return RunResult::QueueFull;
        case platform::SerialQueue::Admission::Stopped:
            break;
    }
    return RunResult::Stopping;
}

EncoderPool::RunResult EncoderPool::Run(const std::string& id, std::optional<Clock::time_point> deadline,
                                        const Work& work, std::size_t maxWaiting) {
    const Slot* slot = Find(id);
    if (slot == nullptr) return RunResult::UnknownEncoder;
    if (slot->lock->Closed()) return RunResult::Stopping;
    // A deadline already passed takes no place in the queue.
    if (deadline && *deadline <= Clock::now()) return RunResult::Busy;
    auto handoff = std::make_shared<TurnHandoff>();
    Turn turn;
    turn.deadline = deadline;
    turn.maxWaiting = maxWaiting;
    // Ignores the driver it is given: the caller's work runs on the caller's thread, at the end of
    // this method.
    turn.work = [handoff](TBaseDoorlock*) { handoff->Give(); };
    turn.done = [handoff](RunResult result) { handoff->End(result); };
    if (const RunResult queued = Submit(id, std::move(turn)); queued != RunResult::Ok) return queued;
    RunResult ended = RunResult::Busy;
    if (!handoff->Await(ended)) return ended;
    // The encoder's thread holds the lock for this thread until the work is done.
    struct Finisher {
        // Finishes the turn on return and on an exception alike; otherwise the encoder's thread
        // would wait in Give for ever with the lock held.
        TurnHandoff& handoff;
        ~Finisher() { handoff.Finish(); }
    } finisher{*handoff};
    // Work must not call Run for the same encoder without a deadline: that turn would queue behind
    // this one, which cannot end before the work returns.
    work(slot->driver.get());
    return RunResult::Ok;
}

std::size_t EncoderPool::Turns(const std::string& id) const {
    const Slot* slot = Find(id);
    if (slot == nullptr) return 0;
    // Two waiting turns and one running give 3.
    return slot->queue.Waiting() + (slot->queue.Running() ? 1 : 0);
}

std::size_t EncoderPool::Withdraw(uint64_t tag) {
    std::size_t withdrawn = 0;
    for (const auto& slot : slots_) withdrawn += slot->queue.Withdraw(tag);
    return withdrawn;
}

uint64_t EncoderPool::NewTag() {
    // Counts up before it returns, so the first tag is 1 and 0 stays free to mean no tag.
    return ++lastTag_;
}

std::optional<EncoderPool::WrittenCard> EncoderPool::LastWritten(const std::string& id) const {
    const Slot* slot = Find(id);
    if (slot == nullptr) return std::nullopt;
    std::lock_guard lock(slot->stateMutex);
    return slot->lastWritten;
}

void EncoderPool::NoteWritten(const std::string& id, const WrittenCard& card) {
    Slot* slot = const_cast<Slot*>(Find(id));
    if (slot == nullptr) return;
    std::lock_guard lock(slot->stateMutex);
    if (card.cardNo == 0) {
        // Emptied, so LastWritten gives no card instead of one numbered 0.
        slot->lastWritten.reset();
    } else {
        slot->lastWritten = card;
    }
}

std::vector<EncoderPool::ProbeChange> EncoderPool::ProbeIdle() {
    std::vector<ProbeChange> changes;
    for (const auto& slot : slots_) {
        if (slot->queue.Running() || slot->queue.Waiting() > 0 || slot->lock->Waiting() > 0) continue;
        // A dialog or a new turn may have taken the lock since the check above; the encoder is
        // then left for the next probe.
        if (!slot->lock->try_lock_for(std::chrono::seconds(0))) continue;
        std::unique_lock<platform::FifoLock> hold(*slot->lock, std::adopt_lock);
        bool connected = false;
        CardReason problem = CardReason::None;
        try {
            int64_t cardNo = 0;
            // An empty reader or a blank card is an answer too; only Unknown counts as not
            // connected. The reason is read before the lock goes, as a following turn could
            // overwrite it in the driver.
            connected = slot->driver->LookAtReader(cardNo) != CardOnReader::Unknown;
            if (!connected) problem = slot->driver->LastFailure();
        } catch (...) {
            problem = CardReason::EncoderFault;
        }
        // The encoder is free again before the result is recorded, which needs only stateMutex.
        hold.unlock();
        std::lock_guard state(slot->stateMutex);
        // An unset `connected` equals neither true nor false, so the first answer passes as a
        // change. So does a new reason while the encoder stays unconnected.
        if (slot->connected == connected && slot->problem == problem) continue;
        const bool wasKnown = slot->connected.has_value();
        slot->connected = connected;
        slot->problem = problem;
        changes.push_back({slot->id, slot->port, connected, problem, wasKnown});
    }
    return changes;
}

void EncoderPool::StopStarting() {
    // Set first, so a turn that polls Stopping learns of it at once. The operation lock is closed
    // by itself because a pool without encoders has no slot that refers to it.
    stopping_ = true;
    operationLock_.Close();
    for (const auto& slot : slots_) {
        slot->lock->Close();
        slot->queue.StopStarting();
    }
}

void EncoderPool::Stop() {
    // Every encoder is told to stop before the first Join; otherwise the later ones would start
    // more turns during that wait. Not to be called from a turn's work, which would wait for
    // itself.
    StopStarting();
    for (const auto& slot : slots_) slot->queue.Join();
}

void EncoderPool::ConnectAll() {
    for (const auto& slot : slots_) {
        std::lock_guard hold(*slot->lock);
        // The outcome is not looked at, so one port that fails to open does not keep the next from
        // being tried.
        slot->driver->Connect();
    }
}

void EncoderPool::DisconnectAll() {
    for (const auto& slot : slots_) {
        std::lock_guard hold(*slot->lock);
        slot->driver->Disconnect();
    }
}

void AddConfiguredEncoders(EncoderPool& pool, const EncoderSettings& settings, TDoorLockOptions& options,
                           CardCounter& counter, const DriverWrapper& wrap) {
    pool.SetWorkstations(settings.Workstations, settings.WorkstationNames);
    pool.SetNextCardSeconds(settings.NextCardSeconds);
    auto add = [&](const std::string& id, const std::string& port, std::unique_ptr<TBaseDoorlock> driver) {
        // The wrapper takes the driver over and gives back the one the pool will own, so it can
        // stand in front of every call.
        if (wrap) driver = wrap(std::move(driver), port);
        pool.Add(id, port, std::move(driver));
    };
    if (settings.Encoders.empty()) {
        // This constructor fixes no port: the driver asks the options at each Connect and uses the
        // program-wide handle.
        add(kDefaultEncoderId, options.CommPortNow(), std::make_unique<TRfDoorlock>(options, counter));
        return;
    }
    for (const auto& encoder : settings.Encoders) {
        // Each of these drivers has a fixed port and a handle of its own, so several ports can be
        // open at once.
        add(encoder.Id, encoder.Port, std::make_unique<TRfDoorlock>(encoder.Port, options, counter));
    }
}
