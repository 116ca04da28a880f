// The fixed texts of the archive tool.
#include "archive/orrisk_messages.h"

namespace orrisk {

const char kReasonIsDirectory[] = "path with the same name already exists";
// Without its trailer a file cannot be read as an archive; most often it
// is one cut short.
const char kReasonNotArchive[] = "file is not a OXA archive (no trailer; truncated?)";
const char kReasonNotRegularArchive[] = "file is not a OXA archive (not a regular file)";
const char kReasonLargeFile[] = "archives > 2GB need LFS support enabled";
const char kReasonIncompatible[] = "incompatible archive version (v%i.%i)";
const char kReasonStructure[] = "errors in archive structure";
const char kReasonNotOpened[] = "archive not opened";
const char kReasonTempOpen[] = "cannot open temp file for writing";
const char kReasonTempStructure[] = "errors in temp file structure, rolling back";
const char kReasonWriteError[] = "write error, possibly disk is full";
const char kReasonUpdateFailed[] = "error updating archive, rolling back";
const char kReasonRenameFailed[] = "cannot update filename, archive is found in \"%s\"";
const char kReasonOffsetResolved[] = "archive offset already resolved, no conversion possible";
const char kReasonNoSfxStub[] = "self-extracting form not available in this build";

const char kReasonPathTooLong[] = "paths above %i chars are not supported";
const char kReasonAbsolutePath[] = "absolute paths not allowed in archive";
const char kReasonNoFile[] = "file does not exist";
const char kReasonFileTooLarge[] = "file is > 2GB, not supported";
const char kReasonDuplicate[] = "duplicate filenames and/or paths are not supported";
const char kReasonRenameSkipped[] = "trying to rename failed, skipped";
const char kReasonExistsInArchive[] = "file exists in archive, skipped";
const char kReasonSizeLimit[] = "2GB archive size limit exceeded";
const char kReasonCompressing[] = "error compressing file";
const char kReasonNotFound[] = "file not found in archive";
const char kReasonFileExists[] = "file already exists";
const char kReasonCannotOverwrite[] = "cannot overwrite file, skipped";
const char kReasonCannotCreatePath[] = "cannot create containing path";
const char kReasonExtracting[] = "error extracting file";
const char kReasonCrcMismatch[] = "CRC32 mismatch, file broken";
// A stored name may come from anywhere; writing it would leave the target.
const char kReasonUnsafePath[] = "unsafe path (absolute or with \"..\"), not extracted";
// A name that extraction would refuse is not made in the first place.
const char kReasonUnsafeAdd[] = "unsafe path (absolute or with \"..\"), not added";
const char kReasonThroughLink[] = "path goes through a link, not extracted";
const char kReasonNotFolder[] = "exists and is not a folder";

const char kReasonInUse[] = "archive is in use by another process";
const char kReasonLockFile[] = "cannot create the lock file beside the archive";

}  // namespace orrisk
