// Device management and device authentication.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "scope.h"

using namespace skfsim;

namespace {

// Presence of every device under the root, as this process last reported it
// through SKF_WaitForDevEvent.
struct Presence {
  bool present = false;
  std::uint64_t instance = 0;
  std::uint32_t gen = 0;
};
using PresenceMap = std::map<std::string, Presence>;

// A device looked at without a connection keeps none of its files open
// (see SKF_DisConnectDev), also when the look fails.
struct LetGoUnlessConnected {
  const std::shared_ptr<DeviceNode>& node;
  ~LetGoUnlessConnected() {
    if (node && !Connected(node.get())) node->stateLock = Fd();
  }
};

PresenceMap ScanPresence() {
  PresenceMap out;
  std::string root = RootDir();
  // A root that others may write to is not used at all.
  if (!RootProblem(root).empty()) return out;
  for (const auto& name : ListDeviceNames(root)) {
    auto node = NodeFor(DeviceDir(root, name));
    LetGoUnlessConnected letGo{node};
    try {
      NodeLock lock(*node);
      const DeviceRec& dev = LoadNode(*node);
      out[name] = Presence{dev.present, dev.instanceId, dev.presenceGen};
    } catch (const SkfError&) {
      // a device being deleted right now counts as absent
    }
  }
  return out;
}

std::optional<PresenceMap> gLastSeen;
std::atomic<unsigned> gCancelCount{0};

// The first change between what was reported and what is there now: a
// removal (also of a device pulled and put back), then an insertion.
std::optional<std::pair<std::string, ULONG>> FirstChange(const PresenceMap& before,
                                                        const PresenceMap& now) {
  for (const auto& [name, p] : before) {
    if (!p.present) continue;
    auto it = now.find(name);
    if (it == now.end() || !it->second.present || it->second.gen != p.gen ||
        it->second.instance != p.instance)
      return std::make_pair(name, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
  }
  for (const auto& [name, p] : now) {
    if (!p.present) continue;
    auto it = before.find(name);
    if (it == before.end() || !it->second.present)
      return std::make_pair(name, static_cast<ULONG>(SKF_DEV_EVENT_INSERTED));
  }
  return std::nullopt;
}

void CopyText(char* field, std::size_t n, const std::string& s) {
  std::memset(field, 0, n);
  std::memcpy(field, s.data(), std::min(s.size(), n - 1));
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(szDevName), static_cast<void*>(pulDevNameLen),
                 static_cast<void*>(pulEvent)});
    if (!gLastSeen) gLastSeen = ScanPresence();
    unsigned cancel = gCancelCount.load();
    for (;;) {
      PresenceMap now = ScanPresence();
      if (auto change = FirstChange(*gLastSeen, now)) {
        const auto& [name, event] = *change;
        ULONG room = *pulDevNameLen;
        *pulDevNameLen = static_cast<ULONG>(name.size() + 1);
        Require(room >= name.size() + 1, SAR_BUFFER_TOO_SMALL);
        std::memcpy(szDevName, name.c_str(), name.size() + 1);
        *pulEvent = event;
        // Report one change at a time; the next call finds the next one.
        if (event == SKF_DEV_EVENT_REMOVED)
          (*gLastSeen)[name].present = false;
        else
          (*gLastSeen)[name] = now[name];
        return;
      }
      Require(gCancelCount.load() == cancel, SAR_NOT_EVENTERR);
      SleepUnlocked(50);
      Require(gCancelCount.load() == cancel, SAR_NOT_EVENTERR);
    }
  });
}

ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
  // No API lock: the waiting call holds it only between its polls.
  ++gCancelCount;
  return SAR_OK;
}

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  return Run(__func__, [&] {
    Require(pulSize != nullptr, SAR_INVALIDPARAMERR);
    std::vector<std::string> names;
    for (const auto& [name, p] : ScanPresence())
      if (p.present || !bPresent) names.push_back(name);
    PutNameList(names, szNameList, pulSize);
  }, szNameList == nullptr);
}

ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(szName), static_cast<void*>(phDev)});
    std::string name = ReadText(szName, 64, SAR_INVALIDPARAMERR);
    Require(ValidDeviceName(name), SAR_INVALIDPARAMERR);
    std::string root = RootDir();
    Require(RootProblem(root).empty(), SAR_DEVICE_REMOVED);
    std::string dir = DeviceDir(root, name);
    Require(StampOf(dir + "/" + kStateFile).has_value(), SAR_DEVICE_REMOVED);
    auto conn = std::make_shared<DevConn>();
    conn->node = NodeFor(dir);
    LetGoUnlessConnected letGo{conn->node};
    {
      NodeLock lock(*conn->node);
      const DeviceRec& dev = LoadNode(*conn->node);
      Require(dev.present, SAR_DEVICE_REMOVED);
      conn->instance = dev.instanceId;
      conn->gen = dev.presenceGen;
      // Under the state lock: the folder is the device's, not one being
      // deleted, so the file created here is not left behind.
      conn->devLock = OpenLockFile(dir, kDevLockFile);
    }
    Require(conn->devLock.Valid(), SAR_FILEERR);
    *phDev = AddHandle(conn);
  });
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
  return Run(__func__, [&] {
    auto conn = Get<DevConn>(hDev, HKind::Dev);
    // With its last connection gone the device's lock file is let go: an
    // open file cannot be deleted on Windows, so a device kept open here
    // could be neither removed nor made again by anyone. The next
    // connection opens it again.
    LetGoUnlessConnected letGo{conn->node};
    if (conn->locked) Unlock(conn->devLock);
    conn->locked = false;
    CloseChildren(conn.get());
    RemoveHandle(hDev);
  });
}

ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return Run(__func__, [&] {
    RequireArgs({static_cast<void*>(szDevName), static_cast<void*>(pulDevState)});
    std::string name = ReadText(szDevName, 64, SAR_INVALIDPARAMERR);
    auto all = ScanPresence();
    auto it = all.find(name);
    *pulDevState = it != all.end() && it->second.present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
  });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return Run(__func__, [&] {
    // Callers pass a blank-padded 32-byte label; store it trimmed and at
    // most 31 characters long, as DEVINFO.Label holds its terminator.
    std::string label = ReadText(szLabel, 32, SAR_INVALIDPARAMERR);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    if (label.size() > kMaxLabel) label.resize(kMaxLabel);
    DevScope s(hDev);
    s.tx.Modify().label = label;
    s.tx.Commit();
  });
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return Run(__func__, [&] {
    Require(pDevInfo != nullptr, SAR_INVALIDPARAMERR);
    DevScope s(hDev);
    const DeviceRec& d = s.Dev();
    DEVINFO info{};
    info.Version = {1, 0};
    CopyText(info.Manufacturer, sizeof info.Manufacturer, d.manufacturer);
    CopyText(info.Issuer, sizeof info.Issuer, d.issuer);
    CopyText(info.Label, sizeof info.Label, d.label);
    // A serial may fill its field completely.
    std::memcpy(info.SerialNumber, d.serial.data(), std::min(d.serial.size(), sizeof info.SerialNumber));
    info.HWVersion = {d.hwMajor, d.hwMinor};
    info.FirmwareVersion = {d.fwMajor, d.fwMinor};
    info.AlgSymCap = SGD_SMS4_ECB | SGD_SMS4_CBC | SGD_SMS4_MAC;
    if (d.ssf33StandIn) info.AlgSymCap |= SGD_SSF33_ECB | SGD_SSF33_CBC | SGD_SSF33_MAC;
    info.AlgAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
    info.AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
    info.DevAuthAlgId = d.devAuthAlg;
    info.TotalSpace = d.totalSpace;
    info.FreeSpace = d.totalSpace - std::min(d.totalSpace, d.UsedSpace());
    info.MaxECCBufferSize = kMaxEccInput;
    info.MaxBufferSize = kMaxBufferInput;
    *pDevInfo = info;
  });
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return Run(__func__, [&] {
    auto conn = Get<DevConn>(hDev, HKind::Dev);
    { DeviceTx presence(conn, false); }  // refuses a removed device
    if (conn->locked) return;
    auto start = std::chrono::steady_clock::now();
    for (LockResult r; (r = TryLock(conn->devLock, true)) != LockResult::Locked;) {
      Require(r == LockResult::Busy, SAR_FILEERR);
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      Require(ulTimeOut == SKF_LOCK_WAIT_FOREVER || waited < static_cast<long long>(ulTimeOut),
              SAR_TIMEOUTERR);
      SleepUnlocked(2);
      Require(conn->open, SAR_INVALIDHANDLEERR);
    }
    conn->locked = true;
  });
}

ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
  return Run(__func__, [&] {
    auto conn = Get<DevConn>(hDev, HKind::Dev);
    Require(conn->locked, SAR_FAIL);
    Unlock(conn->devLock);
    conn->locked = false;
  });
}

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE*, ULONG, BYTE*, ULONG*) {
  // There is no card command layer below this token.
  return Run(__func__, [&] {
    Get<DevConn>(hDev, HKind::Dev);
    Fail(SAR_NOTSUPPORTYETERR);
  });
}

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return Run(__func__, [&] {
    Require(pbRandom != nullptr || ulRandomLen == 0, SAR_INVALIDPARAMERR);
    Require(ulRandomLen <= kMaxBufferInput, SAR_INDATALENERR);
    DevScope s(hDev);
    crypto::Random(pbRandom, ulRandomLen);
    // The device authenticates against its latest challenge.
    if (ulRandomLen >= 8) {
      std::array<std::uint8_t, 8> c{};
      std::memcpy(c.data(), pbRandom, 8);
      s.tx.Node().challenge = c;
    }
  });
}

ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return Run(__func__, [&] {
    Require(pbAuthData != nullptr, SAR_INVALIDPARAMERR);
    DevScope s(hDev);
    const DeviceRec& d = s.Dev();
    const CipherSpec& algo = LookupCipher(d.devAuthAlg, d.ssf33StandIn);
    Require(ulLen == algo.blockLen, SAR_INDATALENERR);
    auto& node = s.tx.Node();
    Require(node.challenge.has_value(), SAR_NOTINITIALIZEERR);
    SecureBytes d0(algo.blockLen, 0);
    std::memcpy(d0.data(), node.challenge->data(), 8);
    // One answer per challenge: a replayed or wrong answer needs a new one.
    node.challenge.reset();
    SecureBytes expect = EcbCrypt(algo, d.authKey, true, d0.data(), d0.size());
    bool ok = crypto::Equal(expect.data(), pbAuthData, expect.size());
    node.devAuth = ok;
    Require(ok, SAR_FAIL);
  });
}

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return Run(__func__, [&] {
    Require(pbKeyValue != nullptr, SAR_INVALIDPARAMERR);
    DevScope s(hDev);
    Require(s.tx.Node().devAuth, SAR_USER_NOT_LOGGED_IN);
    const DeviceRec& d = s.Dev();
    Require(ulKeyLen == LookupCipher(d.devAuthAlg, d.ssf33StandIn).keyLen, SAR_INDATALENERR);
    s.tx.Modify().authKey = ToSecure(pbKeyValue, ulKeyLen);
    s.tx.Commit();
  });
}

ULONG DEVAPI SKF_GetDOviInfo(DEVHANDLE hDev, BYTE* pbInfo) {
  return Run(__func__, [&] {
    Require(pbInfo != nullptr, SAR_INVALIDPARAMERR);
    DevScope s(hDev);
    const DeviceRec& d = s.Dev();
    // A device of the older kind does not know this command.
    Require(d.doviAnswers, SAR_NOTSUPPORTYETERR);
    std::memset(pbInfo, 0, SKF_DOVI_INFO_LEN);
    for (int w = 0; w < 3; ++w)
      for (int b = 0; b < 4; ++b)
        pbInfo[SKF_DOVI_KIND_OFFSET + 4 * w + b] = static_cast<BYTE>(d.kind[w] >> (8 * b));
  });
}

}  // extern "C"
