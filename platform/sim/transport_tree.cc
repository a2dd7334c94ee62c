/*
 * Keeps a /sys-like tree of iSCSI sessions, their connections and FC host ports below sys_, with
 * maps that mirror it. Each add checks its names and refuses a duplicate. It then writes the
 * device directory and its attribute files, links the class entry to that directory by a relative
 * symlink, and only then records the entry. A failed write removes what was made. Each remove
 * matches against the maps, unlinks the class links and removes the device directory. init makes
 * the class directories that the links are placed in.
 */
#include "transport_tree.h"

#include <cerrno>
#include <unistd.h>

#include "device_tree.h"

namespace sim {
namespace {

// These two names would resolve to the directory itself or its parent when used as a file name.
bool dot_name(std::string_view s) { return s == "." || s == ".."; }

// Replaces whatever is at path with a symlink to target; errors from both calls are ignored.
void link_to(const std::string& target, const std::string& path) {
  ::unlink(path.c_str());
  ::symlink(target.c_str(), path.c_str());
}

}  // namespace

bool valid_iqn(std::string_view iqn) {
  if (iqn.empty() || iqn.size() > 223 || dot_name(iqn)) return false;
  for (char c : iqn)
    if (c <= ' ' || c > '~' || c == '/') return false;
  return true;
}

bool valid_iface_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || dot_name(name)) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_wwn(std::string_view wwn) {
  // "0x1" is the shortest accepted name at 3 characters, and "0x" followed by 16 digits is the
  // longest at 18.
  if (wwn.size() < 3 || wwn.size() > 18 || wwn.substr(0, 2) != "0x") return false;
  for (char c : wwn.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

int TransportTree::init() {
  for (const char* cls : {"/class/iscsi_session", "/class/iscsi_connection", "/class/fc_host"}) {
    int rc = make_dirs(sys_ + cls);
    if (rc < 0) return rc;
  }
  return 0;
}

// Each session hangs below a SCSI host of its own, as iscsi_tcp makes one
// per session; host numbers from 100 keep clear of the disks' host0.
std::string TransportTree::session_dir(unsigned id) const {
  // For id 3 this gives "devices/platform/host103/session3/iscsi_session/session3".
  std::string s = std::to_string(id);
  return "devices/platform/host" + std::to_string(100 + id) + "/session" + s +
         "/iscsi_session/session" + s;
}

// A session's one connection, beside it below the session's device, as
// the kernel names it: connection<session>:<cid>.
std::string TransportTree::connection_dir(unsigned id) const {
  // For id 3 this gives
  // "devices/platform/host103/session3/connection3:0/iscsi_connection/connection3:0".
  std::string c = "connection" + std::to_string(id) + ":0";
  return "devices/platform/host" + std::to_string(100 + id) + "/session" + std::to_string(id) +
         "/" + c + "/iscsi_connection/" + c;
}

std::string TransportTree::fc_dir(const std::string& name) const {
  return "devices/platform/fc/" + name + "/fc_host/" + name;
}

int TransportTree::session_add(const std::string& iqn, const std::string& iface_in,
                               const std::string& portal, std::string* msg) {
  std::string iface = iface_in.empty() ? "default" : iface_in;
  std::string addr, port;
  if (!portal.empty()) {
    size_t colon = portal.rfind(':');
    addr = portal.substr(0, colon);
    port = colon == std::string::npos ? "" : portal.substr(colon + 1);
  }
  // The address must use the interface-name characters, which IPv4 addresses and host names do;
  // the port must be digits only.
  if (!valid_iqn(iqn) || !valid_iface_name(iface) ||
      (!portal.empty() && (addr.empty() || port.empty() || !valid_iface_name(addr) ||
                           port.find_first_not_of("0123456789") != std::string::npos))) {
    *msg = "bad target IQN, interface name or portal";
    return -EINVAL;
  }
  // A session counts as a duplicate only when target, interface and portal all match, so the same
  // target through another interface gets a new session.
  for (const auto& [id, s] : sessions_) {
    if (s.iqn == iqn && s.iface == iface && s.portal == portal) {
      *msg = "session" + std::to_string(id) + " to " + iqn + " through " + iface +
             (portal.empty() ? "" : " at " + portal) + " exists";
      return -EEXIST;
    }
  }
  // The number is taken before anything is written, so a failed add still uses it up and ids stay
  // unique.
  unsigned id = next_session_++;
  std::string dir = sys_ + "/" + session_dir(id);
  std::string conn = sys_ + "/" + connection_dir(id);
  int rc = make_dirs(dir);
  if (rc == 0) rc = write_in_place(dir + "/targetname", iqn + "\n");
  if (rc == 0) rc = write_in_place(dir + "/ifacename", iface + "\n");
  if (rc == 0) rc = write_in_place(dir + "/state", "LOGGED_IN\n");
  if (rc == 0 && !portal.empty()) {
    rc = make_dirs(conn);
    if (rc == 0) rc = write_in_place(conn + "/persistent_address", addr + "\n");
    if (rc == 0) rc = write_in_place(conn + "/persistent_port", port + "\n");
  }
  if (rc < 0) {
    // The whole host directory is removed, because the session and its connection both lie below
    // it.
    remove_tree(sys_ + "/devices/platform/host" + std::to_string(100 + id));
    *msg = "cannot write " + dir;
    return rc;
  }
  // From sys_/class/iscsi_session, "../../" leads back to sys_, so the link reaches the device
  // directory.
  link_to("../../" + session_dir(id), sys_ + "/class/iscsi_session/session" + std::to_string(id));
  if (!portal.empty()) {
    link_to("../../" + connection_dir(id),
            sys_ + "/class/iscsi_connection/connection" + std::to_string(id) + ":0");
  }
  sessions_[id] = Session{iqn, iface, portal};
  return 0;
}

int TransportTree::session_remove(const std::string& iqn, const std::string& iface,
                                  const std::string& portal, std::string* msg) {
  int removed = 0;
  // An empty iface or portal matches any. erase returns the next iterator, so every matching
  // session is removed in one pass.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.iqn != iqn || (!iface.empty() && it->second.iface != iface) ||
        (!portal.empty() && it->second.portal != portal)) {
      ++it;
      continue;
    }
    ::unlink((sys_ + "/class/iscsi_session/session" + std::to_string(it->first)).c_str());
    ::unlink((sys_ + "/class/iscsi_connection/connection" + std::to_string(it->first) + ":0").c_str());
    remove_tree(sys_ + "/devices/platform/host" + std::to_string(100 + it->first));
    it = sessions_.erase(it);
    ++removed;
  }
  if (removed == 0) {
    *msg = "no session to " + iqn + (iface.empty() ? "" : " through " + iface) +
           (portal.empty() ? "" : " at " + portal);
    return -ENOENT;
  }
  return 0;
}

int TransportTree::fc_add(const std::string& name, const std::string& wwn, std::string* msg) {
  // ':' is refused here, although valid_iface_name accepts it.
  if (!valid_iface_name(name) || name.find(':') != std::string::npos || !valid_wwn(wwn)) {
    *msg = "bad FC host name or WWN";
    return -EINVAL;
  }
  if (fc_hosts_.count(name)) {
    *msg = "FC host " + name + " exists";
    return -EEXIST;
  }
  std::string dir = sys_ + "/" + fc_dir(name);
  int rc = make_dirs(dir);
  if (rc == 0) rc = write_in_place(dir + "/port_name", wwn + "\n");
  if (rc == 0) rc = write_in_place(dir + "/port_state", "Online\n");
  if (rc < 0) {
    remove_tree(sys_ + "/devices/platform/fc/" + name);
    *msg = "cannot write " + dir;
    return rc;
  }
  link_to("../../" + fc_dir(name), sys_ + "/class/fc_host/" + name);
  fc_hosts_[name] = wwn;
  return 0;
}

int TransportTree::fc_remove(const std::string& name, const std::string& wwn, std::string* msg) {
  auto it = fc_hosts_.find(name);
  if (it == fc_hosts_.end()) {
    *msg = "no FC host " + name;
    return -ENOENT;
  }
  // A name whose WWN differs is reported as -ENOENT and stays in place.
  if (!wwn.empty() && wwn != it->second) {
    *msg = "FC host " + name + " has WWN " + it->second + ", not " + wwn;
    return -ENOENT;
  }
  fc_hosts_.erase(it);
  ::unlink((sys_ + "/class/fc_host/" + name).c_str());
  remove_tree(sys_ + "/devices/platform/fc/" + name);
  return 0;
}

}  // namespace sim
