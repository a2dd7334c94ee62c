// Run inside a simulated host: sends one INQUIRY to /dev/DEV through SG_IO
// with the given time-out and prints how it ended, as
// "status S host H driver D VENDOR" (VENDOR "-" when no data came).
#include <fcntl.h>
#include <scsi/sg.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: simtest_sg DEV TIMEOUT_MS\n");
    return 2;
  }
  int fd = hl_open((std::string("/dev/") + argv[1]).c_str(), O_RDONLY);
  if (fd < 0) {
    printf("open: %s\n", strerror(errno));
    return 1;
  }
  unsigned char cdb[6] = {0x12, 0, 0, 0, 96, 0};
  unsigned char data[96] = {};
  unsigned char sense[32] = {};
  sg_io_hdr_t h = {};
  h.interface_id = 'S';
  h.cmdp = cdb;
  h.cmd_len = sizeof cdb;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.dxferp = data;
  h.dxfer_len = sizeof data;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.timeout = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
  if (hl_ioctl(fd, SG_IO, &h) < 0) {
    printf("SG_IO: %s\n", strerror(errno));
    return 1;
  }
  std::string vendor = data[8] ? std::string(reinterpret_cast<char*>(data + 8), 8) : "-";
  while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();
  printf("status %d host %d driver %d %s\n", h.status, h.host_status, h.driver_status, vendor.c_str());
  hl_close(fd);
  return 0;
}
