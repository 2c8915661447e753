/** @file
  The service probes: the calls the module makes on boot services, runtime
  services, FV2 and the PI PCD protocol, on the inputs it can pass, and the
  DXE core's walk over volumes with files in each state (handed to
  ProcessFirmwareVolume, read back through FV2), each reported as one line
  "PROBE <case> <result>". The same cases run in real firmware (the
  harness's PROBE command) and on the emulated platform (Tests/Platform);
  ServiceProbes.txt holds the outcome both must give.
**/

#ifndef PELORIN_SERVICE_PROBES_H_
#define PELORIN_SERVICE_PROBES_H_

#include <PiDxe.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/PiPcd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef VOID (*SERVICE_PROBE_PUT)(const CHAR8 *Line);

typedef struct {
  EFI_BOOT_SERVICES                *Bs;
  EFI_RUNTIME_SERVICES             *Rt;
  EFI_FIRMWARE_VOLUME2_PROTOCOL    *Fv;            // the volume of ServiceProbeVolume.json
  EFI_PCD_PROTOCOL                 *Pcd;           // the platform's own, the five APEI PCDs in its database
  EFI_DXE_SERVICES                 *Ds;            // the DXE services table: the FV walk cases
  EFI_HANDLE                       StartedImage;   // a started driver without an unload handler
  EFI_HANDLE                       LoadedImage;    // a loaded image never started
  SERVICE_PROBE_PUT                Put;            // one line, with its newline
} SERVICE_PROBE_CONTEXT;

// The file every FV2 case reads (ServiceProbeVolume.json).
extern const EFI_GUID  gServiceProbeFileGuid;

VOID
ServiceProbeRun (
  const SERVICE_PROBE_CONTEXT  *Context
  );

#ifdef __cplusplus
}
#endif

#endif
