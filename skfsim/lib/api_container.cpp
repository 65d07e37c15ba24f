// Containers, their certificates and public keys.
#include <algorithm>

#include "scope.h"

using namespace skfsim;

namespace {

ParsedName ContName(LPSTR s, const AppScope& scope, NameForm form) {
  return ReadName(s, kMaxContainerName, scope.kind1, form, SAR_NAMELENERR);
}

// Keeps the application handle and the container's uid, not a reference to c: elements of the
// containers vector can move when one is added or erased.
HCONTAINER OpenContHandle(const AppScope& s, const ContainerRec& c) {
  auto h = std::make_shared<ContHandle>();
  h->app = s.h;
  h->contUid = c.uid;
  return AddHandle(h);
}

// The lowest number no container of the application has; kind-1 names
// carry it and renames find the container by it.
std::uint8_t FreeNumber(const AppRec& app) {
  // Tries 0, 1, 2 and so on: with 0, 1 and 3 taken the result is 2. With all 256 values taken n
  // would wrap and the loop would not end, so a number must be free on entry.
  for (std::uint8_t n = 0;; ++n)
    if (std::none_of(app.containers.begin(), app.containers.end(),
                     [n](const ContainerRec& c) { return c.attrs.n1 == n; }))
      return n;
}

Bytes& CertOf(ContainerRec& c, BOOL sign) { return sign ? c.signCert : c.encCert; }

}  // namespace

extern "C" {

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER* phContainer) {
  return Run(__func__, [&] {
    Require(phContainer != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    ParsedName n = ContName(szContainerName, s, NameForm::Numbers);
    Require(s.sec.user, SAR_USER_NOT_LOGGED_IN);
    RequireRights(s.app.createRights, s.sec);
    // Compares c.name, which the rename in SKF_OpenContainer leaves alone, so a renamed container
    // still blocks the name it was created with.
    Require(std::none_of(s.app.containers.begin(), s.app.containers.end(),
                         [&](const ContainerRec& c) { return c.name == n.first; }),
            SAR_FILE_ALREADY_EXIST);
    Require(s.app.containers.size() < kMaxContainers, SAR_REACH_MAX_CONTAINER_COUNT);
    ContainerRec c;
    c.uid = s.tx.Modify().NewUid();
    c.name = n.first;
    c.attrs.label = n.first;
    c.attrs.id = n.id;
    // Chosen while c is not yet in the list, so the search sees only the numbers of the other
    // containers.
    c.attrs.n1 = FreeNumber(s.app);
    s.app.containers.push_back(std::move(c));
    // Saved before the handle is opened, so a failed save hands out none.
    s.Save();
    *phContainer = OpenContHandle(s, s.app.containers.back());
  });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return Run(__func__, [&] {
    AppScope s(hApplication);
    int i = FindByName(s.app.containers, ContName(szContainerName, s, NameForm::Numbers));
    // FindByName gives a negative index for no match, which must not reach begin() + i.
    Require(i >= 0, SAR_FILE_NOT_EXIST);
    Require(s.sec.user, SAR_USER_NOT_LOGGED_IN);
    s.app.containers.erase(s.app.containers.begin() + i);
    s.Save();
  });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER* phContainer) {
  return Run(__func__, [&] {
    Require(phContainer != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    ParsedName n = ContName(szContainerName, s, NameForm::Numbers);
    constexpr unsigned kRenameMark = 9;
    // A second number of 9 turns the open into a rename: with the numbers 2 and 9, the container
    // whose n1 is 2 takes the label and identifier from the name. Its c.name stays.
    if (n.extended && n.hasNumbers && n.n2 == kRenameMark) {
      // Kind-1 rename: the number finds the container, the name block gives
      // its new label and identifier.
      auto it = std::find_if(s.app.containers.begin(), s.app.containers.end(),
                             [&](const ContainerRec& c) { return c.attrs.n1 == n.n1; });
      Require(it != s.app.containers.end(), SAR_FILE_NOT_EXIST);
      it->attrs.label = n.first;
      it->attrs.id = n.id;
      s.Save();
      *phContainer = OpenContHandle(s, *it);
      return;
    }
    int i = FindByName(s.app.containers, n);
    Require(i >= 0, SAR_FILE_NOT_EXIST);
    *phContainer = OpenContHandle(s, s.app.containers[static_cast<std::size_t>(i)]);
  });
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
  return Run(__func__, [&] {
    // The result is dropped; the call is here to check the handle's kind, since RemoveHandle also
    // serves device and application handles.
    Get<ContHandle>(hContainer, HKind::Cont);
    RemoveHandle(hContainer);
  });
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return Run(__func__, [&] {
    Require(pulSize != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    bool objId = s.kind1 && s.h->objIdMode;
    std::vector<std::string> names;
    for (const auto& c : s.app.containers) names.push_back(objId ? ListedName(c.attrs) : c.name);
    PutNameList(names, szContainerName, pulSize);
  }, szContainerName == nullptr);
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return Run(__func__, [&] {
    Require(pulContainerType != nullptr, SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    *pulContainerType = s.cont.type;
  });
}

ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG ulCertLen) {
  return Run(__func__, [&] {
    Require(pbCert != nullptr, SAR_INVALIDPARAMERR);
    Require(ulCertLen > 0 && ulCertLen <= kMaxCertLen, SAR_INDATALENERR);
    ContScope s(hContainer);
    Bytes& cert = CertOf(s.cont, bSignFlag);
    const DeviceRec& dev = s.tx.Dev();
    // The values are unsigned: capping the used space at the total gives 0, and not a huge number,
    // when more is used than the device has.
    std::uint32_t freeSpace = dev.totalSpace - std::min(dev.totalSpace, dev.UsedSpace());
    // The old certificate is replaced, so its size counts as room: with 100 bytes free and a
    // 500-byte certificate in place, up to 600 bytes fit.
    Require(ulCertLen <= freeSpace + cert.size(), SAR_NO_ROOM);
    cert.assign(pbCert, pbCert + ulCertLen);
    s.Save();
  });
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG* pulCertLen) {
  return Run(__func__, [&] {
    Require(pulCertLen != nullptr, SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    const Bytes& cert = CertOf(s.cont, bSignFlag);
    // Import refuses a zero length, so an empty field means that no certificate was stored.
    Require(!cert.empty(), SAR_CERTNOTFOUNTERR);
    PutOut(cert.data(), cert.size(), pbCert, pulCertLen);
  });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen) {
  return Run(__func__, [&] {
    Require(pulBlobLen != nullptr, SAR_INVALIDPARAMERR);
    ContScope s(hContainer);
    const KeyPairRec& pair = PairOf(s.cont, bSignFlag != FALSE);
    // The pair record is there even when it holds no key, so this is asked before pub is used.
    Require(pair.Present(), SAR_KEYNOTFOUNTERR);
    PutOut(pair.pub.data(), pair.pub.size(), pbBlob, pulBlobLen);
  });
}

}  // extern "C"
