// Files of an application.
#include <algorithm>
#include <cstring>

#include "scope.h"

using namespace skfsim;

namespace {

// The form tells ReadName what may come with the name: creation asks for Numbers, a write for
// Write, and the other calls for Plain.
ParsedName FileName(LPSTR s, const AppScope& scope, NameForm form) {
  return ReadName(s, kMaxFileName, scope.kind1, form, SAR_NAMELENERR);
}

// The reference points into the application's file vector, so it must not be used after a file has
// been added or erased.
FileRec& FindFileOrFail(AppScope& s, const ParsedName& n) {
  int i = FindByName(s.app.files, n);
  Require(i >= 0, SAR_FILE_NOT_EXIST);
  return s.app.files[static_cast<std::size_t>(i)];
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights) {
  return Run(__func__, [&] {
    RequireValidRights(ulReadRights);
    RequireValidRights(ulWriteRights);
    AppScope s(hApplication);
    ParsedName n = FileName(szFileName, s, NameForm::Numbers);
    RequireRights(s.app.createRights, s.sec);
    // Names are unique within one application, and this compares the bare name without any numbers
    // or identifier that came with it.
    Require(std::none_of(s.app.files.begin(), s.app.files.end(),
                         [&](const FileRec& f) { return f.name == n.first; }),
            SAR_FILE_ALREADY_EXIST);
    Require(s.app.files.size() < kMaxFiles, SAR_NO_ROOM);
    const DeviceRec& dev = s.tx.Dev();
    // Used space is capped at the total so that the subtraction cannot drop below zero. With 1000
    // bytes in total and 300 used, a size of 700 passes and 701 fails; with 1200 used, only an
    // empty file still fits.
    Require(ulFileSize <= dev.totalSpace - std::min(dev.totalSpace, dev.UsedSpace()), SAR_NO_ROOM);
    FileRec f;
    f.uid = s.tx.Modify().NewUid();
    f.name = n.first;
    f.readRights = ulReadRights;
    f.writeRights = ulWriteRights;
    // The file has its full, zero-filled size from the start. Later writes only overwrite bytes
    // inside it and never make it longer.
    f.data.assign(ulFileSize, 0);
    f.attrs.label = n.first;
    f.attrs.id = n.id;
    // The two numbers are kept as flags, so a 5 is stored as 1.
    if (n.hasNumbers) {
      f.attrs.n1 = static_cast<std::uint8_t>(n.n1 != 0);
      f.attrs.n2 = static_cast<std::uint8_t>(n.n2 != 0);
    } else {
      f.attrs.n2 = 1;  // modifiable unless said otherwise
    }
    // The record is added only after all checks have passed, so a refused creation leaves the list
    // as it was.
    s.app.files.push_back(std::move(f));
    s.Save();
  });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return Run(__func__, [&] {
    AppScope s(hApplication);
    ParsedName n = FileName(szFileName, s, NameForm::Plain);
    FileRec& f = FindFileOrFail(s, n);
    // Deletion is governed by the application's creation rights; the file's own read and write
    // rights play no part.
    RequireRights(s.app.createRights, s.sec);
    // The uid is copied first because erasing shifts the records, and f could then refer to a
    // different file while the search is still running.
    std::uint64_t uid = f.uid;
    std::erase_if(s.app.files, [uid](const FileRec& r) { return r.uid == uid; });
    s.Save();
  });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return Run(__func__, [&] {
    Require(pulSize != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    std::vector<std::string> names;
    bool objId = s.kind1 && s.h->objIdMode;
    for (const auto& f : s.app.files) names.push_back(objId ? ListedName(f.attrs) : f.name);
    PutNameList(names, szFileList, pulSize);
  }, szFileList == nullptr);
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                             FILEATTRIBUTE* pFileInfo) {
  return Run(__func__, [&] {
    Require(pFileInfo != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    const FileRec& f = FindFileOrFail(s, FileName(szFileName, s, NameForm::Plain));
    FILEATTRIBUTE info{};
    // The minimum keeps a long name from running past the field, and the zeroed structure fills
    // the space after a short one.
    std::memcpy(info.FileName, f.name.data(), std::min(f.name.size(), sizeof info.FileName));
    info.FileSize = static_cast<ULONG>(f.data.size());
    info.ReadRights = f.readRights;
    info.WriteRights = f.writeRights;
    *pFileInfo = info;
  });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                          ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return Run(__func__, [&] {
    Require(pulOutLen != nullptr, SAR_INVALIDPARAMERR);
    AppScope s(hApplication);
    const FileRec& f = FindFileOrFail(s, FileName(szFileName, s, NameForm::Plain));
    RequireRights(f.readRights, s.sec);
    // An offset equal to the size is allowed and reads zero bytes. This check must precede the
    // subtraction below, which would otherwise wrap: a 100-byte file read at 90 for 20 bytes
    // yields 10.
    Require(ulOffset <= f.data.size(), SAR_INDATALENERR);
    std::size_t n = std::min<std::size_t>(ulSize, f.data.size() - ulOffset);
    PutOut(f.data.data() + ulOffset, n, pbOutData, pulOutLen);
  });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE* pbData, ULONG ulSize) {
  return Run(__func__, [&] {
    AppScope s(hApplication);
    ParsedName n = FileName(szFileName, s, NameForm::Write);
    FileRec& f = FindFileOrFail(s, n);
    RequireRights(f.writeRights, s.sec);
    // The write rights above apply to a rename too, but the data pointer, offset and size are not
    // looked at. The name field itself stays as it was created.
    if (n.rename) {
      // A kind-1 device takes a rename as a write naming the old and the new
      // attributes; the data of such a write are not the file's content.
      f.attrs.label = n.newLabel;
      f.attrs.id = n.newId;
      s.Save();
      return;
    }
    Require(pbData != nullptr || ulSize == 0, SAR_INVALIDPARAMERR);
    // Comparing the size with the room left, instead of adding offset and size, avoids a sum that
    // could wrap. A 100-byte file takes at most 10 bytes at offset 90.
    Require(ulOffset <= f.data.size() && ulSize <= f.data.size() - ulOffset, SAR_INDATALENERR);
    if (n.hasNumbers) {
      f.attrs.n1 = static_cast<std::uint8_t>(n.n1 != 0);
      f.attrs.n2 = static_cast<std::uint8_t>(n.n2 != 0);
    }
    // A null pointer is accepted with size 0, and memcpy must not be given one even for zero
    // bytes.
    if (ulSize) std::memcpy(f.data.data() + ulOffset, pbData, ulSize);
    s.Save();
  });
}

}  // extern "C"
