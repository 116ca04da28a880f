// The fixed texts of the archive tool: reasons collected for the summary and
// the driver's announcements.
#ifndef ARCHIVE_ORRISK_MESSAGES_H_
#define ARCHIVE_ORRISK_MESSAGES_H_

namespace orrisk {

// Reasons of the container.
extern const char kReasonIsDirectory[];
extern const char kReasonNotArchive[];
extern const char kReasonNotRegularArchive[];
extern const char kReasonLargeFile[];
extern const char kReasonIncompatible[];  // "%i.%i"
extern const char kReasonStructure[];
extern const char kReasonNotOpened[];
extern const char kReasonTempOpen[];
extern const char kReasonTempStructure[];
extern const char kReasonWriteError[];
extern const char kReasonUpdateFailed[];
extern const char kReasonRenameFailed[];  // "%s", the file that holds the archive
extern const char kReasonOffsetResolved[];
extern const char kReasonNoSfxStub[];

// Reasons of the per-file operations.
extern const char kReasonPathTooLong[];  // "%i"
extern const char kReasonAbsolutePath[];
extern const char kReasonNoFile[];
extern const char kReasonFileTooLarge[];
extern const char kReasonDuplicate[];
extern const char kReasonRenameSkipped[];
extern const char kReasonExistsInArchive[];
extern const char kReasonSizeLimit[];
extern const char kReasonCompressing[];
extern const char kReasonNotFound[];
extern const char kReasonFileExists[];
extern const char kReasonCannotOverwrite[];
extern const char kReasonCannotCreatePath[];
extern const char kReasonExtracting[];
extern const char kReasonCrcMismatch[];
extern const char kReasonUnsafePath[];
extern const char kReasonUnsafeAdd[];
extern const char kReasonThroughLink[];
extern const char kReasonNotFolder[];

// Reasons of the lock.
extern const char kReasonInUse[];
extern const char kReasonLockFile[];

}  // namespace orrisk

#endif  // ARCHIVE_ORRISK_MESSAGES_H_
