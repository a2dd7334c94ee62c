// qorcd.conf: reading a qor_t from the file and writing one out as the whole
// file.  Reading is lenient about what a hand edit may leave (unknown
// elements, a group or schedule missing a field) and strict about what would
// change the host's meaning (an address filter entry that is no address, a
// number that its field would cut).
#include "qor_conf.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "host/host.h"
#include "mirapi/log.h"
#include "qor_xml.h"

namespace {

// Hands a C string to libxml2 as its unsigned character type; the pointer is only reinterpreted.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Only element nodes can match, so text and comment nodes between elements are passed over even
// when their name happens to agree.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

// A malloc'ed copy of a libxml2 string, which is then freed.  Null in, null
// out.
char* take_text(xmlChar* text) {
  // The libxml2 text is released on both paths, so a null result after a non-null input means
  // strdup ran out of memory.
  if (text == nullptr) return nullptr;
  char* copy = strdup(reinterpret_cast<char*>(text));
  xmlFree(text);
  return copy;
}

// Replaces *dst with a copy of the node's text content.  false only when
// memory ran out (the old text is then kept).
bool set_text(char** dst, xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  // A null content clears the field and still counts as success, so a caller fails only when the
  // copy below cannot be made.
  if (content == nullptr) {
    free(*dst);
    *dst = nullptr;
    return true;
  }
  char* copy = take_text(content);
  if (copy == nullptr) return false;
  free(*dst);
  *dst = copy;
  return true;
}

// The text content of the first child (of any kind) of node named name, or
// null; the caller frees it with xmlFree.
xmlChar* child_text(xmlNode* node, const char* name) {
  // Unlike named(), this compares names on children of every kind; the first match wins, so a
  // repeated child is read from its first occurrence.
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next)
    if (xmlStrcmp(cur->name, X(name)) == 0) return xmlNodeGetContent(cur);
  return nullptr;
}

// A number of the file: read as far as it goes (leading blanks, digits; a
// text without digits is 0), but never cut to its field.  A value below 0 or
// above max is refused with a line naming the element (and the item, when
// it belongs to one): the read fails, the file stays as it is, and the
// next start reads it again once it is mended.  Cut, a port 65536 would be
// a random port and a CDPTimeout of 2^32 + 1 a mark every second.
bool read_number(const xmlChar* text, const char* name, const char* item, uint64_t max,
                 uint64_t* out) {
  // A missing text is read as the empty string, which goes the same way as a text without digits.
  const char* value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  // A return of 0 from qor_dec_upto is the only case taken as fitting; anything else is refused
  // and logged.
  if (qor_dec_upto(value, max, out) == 0) return true;
  // With an item the log names what the number belongs to, for example "Invalid CDPTimeout of
  // group g1 in config file".
  if (item != nullptr)
    HM_LOG(LOG_ERR, "Invalid %s of %s in config file: %s (0 to %lu).", name, item, value,
           static_cast<unsigned long>(max));
  else
    HM_LOG(LOG_ERR, "Invalid %s in config file: %s (0 to %lu).", name, value,
           static_cast<unsigned long>(max));
  return false;
}

// A port (ClientPort, ServerPort): 0, as a missing element reads, up to
// 65535.
bool read_port(xmlNode* node, int32_t* port) {
  // The element's own name (ClientPort or ServerPort) is what the log shows; the content is
  // released before returning, whether or not it fits.
  xmlChar* content = xmlNodeGetContent(node);
  uint64_t v = 0;
  bool ok = read_number(content, reinterpret_cast<const char*>(node->name), nullptr, 65535, &v);
  xmlFree(content);
  *port = static_cast<int32_t>(v);
  return ok;
}

// A schedule's two times and its interval, of a group or of a disk.
bool read_times(xmlChar* const texts[3], const char* item, uint64_t* con_start,
                uint64_t* start, uint32_t* interval) {
  // The interval is read into 64 bits and narrowed only after its check against UINT32_MAX, so the
  // narrowing cannot cut it: "4294967295" fits, "4294967296" is refused.
  uint64_t iv = 0;
  // The three are read in order and the first refusal stops the rest; texts must hold con-start,
  // start and timeout in that order.
  if (!read_number(texts[0], "CDPConStartTime", item, UINT64_MAX, con_start) ||
      !read_number(texts[1], "CDPStartTime", item, UINT64_MAX, start) ||
      !read_number(texts[2], "CDPTimeout", item, UINT32_MAX, &iv))
    return false;
  *interval = static_cast<uint32_t>(iv);
  return true;
}

// Each valid IPAddr is appended to list in file order, so a second IPAddrFilter element adds to
// the first. An entry with no content is skipped, but any text that is no IPv4 address fails the
// whole read.
int _cfg_xml_to_filter(xmlNode* node, struct list_head* list) {
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next) {
    if (!named(cur, "IPAddr")) continue;
    // The entry is allocated before its text is read; every path that does not link it into the
    // list frees it.
    ip_entry* ip = static_cast<ip_entry*>(calloc(1, sizeof(*ip)));
    if (ip == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for IP address.");
      return -1;
    }
    xmlChar* text = xmlNodeGetContent(cur);
    if (text == nullptr) {
      HM_LOG(LOG_WARNING, "Empty IP address.");
      free(ip);
      continue;
    }
    // inet_pton returns 1 only for a well-formed dotted IPv4 address, which it stores in network
    // byte order.
    if (inet_pton(AF_INET, reinterpret_cast<char*>(text), &ip->addr) != 1) {
      HM_LOG(LOG_ERR, "Failed to convert IP address: %s.", reinterpret_cast<char*>(text));
      xmlFree(text);
      free(ip);
      return -1;
    }
    xmlFree(text);
    list_add_tail(&ip->list, list);
  }
  return 0;
}

qor_manager* _cfg_xml_to_mngr(xmlNode* node) {
  // calloc leaves every pointer null, so set_text's free of the old value and the error paths'
  // qor_manager_free have nothing stale to release.
  qor_manager* mngr = static_cast<qor_manager*>(calloc(1, sizeof(*mngr)));
  if (mngr == nullptr) {
    HM_LOG(LOG_ERR, "Failed to allocate memory for qor_manager.");
    return nullptr;
  }
  // The address list is set up before any failure can jump to nomem, so qor_manager_free always
  // finds a valid list.
  INIT_LIST_HEAD(&mngr->ips);
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next) {
    // A repeated ManagerGUID replaces the earlier one, because set_text frees the old text.
    if (named(cur, "ManagerGUID")) {
      if (!set_text(&mngr->guid, cur)) goto nomem;
    } else if (named(cur, "TargetIQN")) {
      xmlChar* text = xmlNodeGetContent(cur);
      // An empty or contentless TargetIQN keeps whatever was read before, null if nothing, and a
      // null IQN is left out again on writing.
      if (text == nullptr || text[0] == '\0') {
        xmlFree(text);
        continue;
      }
      char* iqn = take_text(text);
      if (iqn == nullptr) goto nomem;
      free(mngr->target_iqn);
      mngr->target_iqn = iqn;
    } else if (named(cur, "ManagerIPAddr")) {
      // Manager addresses are lenient, unlike the filter: the entry is linked whatever its text
      // holds, since inet_pton's result is not checked.
      ip_entry* ip = static_cast<ip_entry*>(calloc(1, sizeof(*ip)));
      if (ip == nullptr) {
        HM_LOG(LOG_ERR, "Failed to allocate memory for server IP address.");
        qor_manager_free(mngr);
        return nullptr;
      }
      // A text that is no address leaves 0.0.0.0, which the next write keeps.
      xmlChar* text = xmlNodeGetContent(cur);
      if (text != nullptr) inet_pton(AF_INET, reinterpret_cast<char*>(text), &ip->addr);
      xmlFree(text);
      list_add_tail(&ip->list, &mngr->ips);
    }
  }
  return mngr;

// Reached from either allocation failure on text; it releases the manager with every address
// linked so far.
nomem:
  HM_LOG(LOG_ERR, "Failed to allocate memory for qor_manager.");
  qor_manager_free(mngr);
  return nullptr;
}

int _cfg_xml_to_grp_disk(xmlNode* node, backup_group* grp) {
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next) {
    // Members are appended in file order, and duplicate DiskGUIDs are kept as they stand.
    if (!named(cur, "Disk")) continue;
    guid_entry* member = static_cast<guid_entry*>(calloc(1, sizeof(*member)));
    if (member == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for group member.");
      return -1;
    }
    // The GUID is an attribute of Disk, as written by _cfg_backup_grp_to_xml; a Disk without it is
    // dropped alone.
    xmlChar* guid = xmlGetProp(cur, X("DiskGUID"));
    if (guid == nullptr) {
      HM_LOG(LOG_WARNING, "Failed to retrieve property DiskGUID.");
      free(member);
      continue;
    }
    member->guid = take_text(guid);
    if (member->guid == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for group member.");
      free(member);
      return -1;
    }
    list_add_tail(&member->list, &grp->members);
  }
  return 0;
}

int _cfg_xml_to_grp(xmlNode* node, qor_t* qor, int64_t now) {
  // The order matters: slot 0 is the name, and slots 1 to 3 go to read_times as con-start, start
  // and timeout.
  static const char* const kProps[] = {"GroupName", "CDPConStartTime", "CDPStartTime",
                                       "CDPTimeout"};
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next) {
    if (!named(cur, "DiskGroup")) continue;
    backup_group* grp = static_cast<backup_group*>(calloc(1, sizeof(*grp)));
    if (grp == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for consistency group.");
      return -1;
    }
    INIT_LIST_HEAD(&grp->members);

    xmlChar* props[4];
    bool missing = false;
    // All four are fetched even after one is missing, so the cleanup loop below can release every
    // slot that was fetched.
    for (int i = 0; i < 4; i++) {
      props[i] = xmlGetProp(cur, X(kProps[i]));
      if (props[i] == nullptr) missing = true;
    }
    if (missing) {
      HM_LOG(LOG_WARNING, "Missing group property, ignore.");
      for (xmlChar* p : props) xmlFree(p);
      backup_grp_free(grp);
      continue;
    }
    // take_text has consumed props[0], which is why every later cleanup starts at index 1.
    grp->name = take_text(props[0]);
    if (grp->name == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for consistency group.");
      for (int i = 1; i < 4; i++) xmlFree(props[i]);
      backup_grp_free(grp);
      return -1;
    }
    // A label used only by the number check's log lines, such as "group g1".
    const std::string item = std::string("group ") + grp->name;
    const bool fits = read_times(props + 1, item.c_str(), &grp->con_start_time, &grp->start_time,
                                 &grp->interval);
    for (int i = 1; i < 4; i++) xmlFree(props[i]);
    // A number that does not fit fails the whole read, whereas a missing attribute above drops
    // only this group.
    if (!fits) {
      backup_grp_free(grp);
      return -1;
    }
    // A past start would make the group due at once and put its marks off
    // their grid; it moves to its next due time, as a disk's does.
    grp->start_time = qor_cfg_start(grp->con_start_time, grp->start_time, grp->interval, now);
    // Members are read after the times; a failure here frees the group together with the members
    // it already holds.
    if (_cfg_xml_to_grp_disk(cur, grp) != 0) {
      HM_LOG(LOG_ERR, "Failed to load members of group whose name is %s.", grp->name);
      backup_grp_free(grp);
      return -1;
    }
    // Groups are appended to qor->groups in file order; names are not checked for repeats.
    list_add_tail(&grp->list, &qor->groups);
  }
  return 0;
}

int _cfg_xml_to_cdpsch(xmlNode* node, qor_t* qor, int64_t now) {
  // Unlike a group, a schedule keeps its fields as child elements; slots 0 and 1 are the two
  // GUIDs, and slots 2 to 4 go to read_times.
  static const char* const kChildren[] = {"CDPLocalLUN", "CDPMirrorLUN", "CDPConStartTime",
                                          "CDPStartTime", "CDPTimeout"};
  for (xmlNode* cur = node->children; cur != nullptr; cur = cur->next) {
    if (!named(cur, "CDPSchedule")) continue;
    cdpsch* sch = static_cast<cdpsch*>(calloc(1, sizeof(*sch)));
    if (sch == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for CDP schedule.");
      return -1;
    }
    xmlChar* texts[5];
    bool missing = false;
    for (int i = 0; i < 5; i++) {
      texts[i] = child_text(cur, kChildren[i]);
      if (texts[i] == nullptr) missing = true;
    }
    if (missing) {
      HM_LOG(LOG_WARNING, "Missing children node, ignore.");
      for (xmlChar* t : texts) xmlFree(t);
      cdpsch_free(sch);
      continue;
    }
    // Both copies are taken before either is checked, so both libxml2 texts are released whichever
    // copy fails.
    sch->local_guid = take_text(texts[0]);
    sch->mirror_guid = take_text(texts[1]);
    if (sch->local_guid == nullptr || sch->mirror_guid == nullptr) {
      HM_LOG(LOG_ERR, "Failed to allocate memory for CDP schedule.");
      for (int i = 2; i < 5; i++) xmlFree(texts[i]);
      cdpsch_free(sch);
      return -1;
    }
    const std::string item = std::string("CDP schedule of disk ") + sch->local_guid;
    const bool fits = read_times(texts + 2, item.c_str(), &sch->con_start_time, &sch->start_time,
                                 &sch->interval);
    for (int i = 2; i < 5; i++) xmlFree(texts[i]);
    // As with groups, a refused number fails the whole read, while a missing child above drops
    // only this schedule.
    if (!fits) {
      cdpsch_free(sch);
      return -1;
    }
    // The same now from read_root serves every group and schedule, so all of them are moved
    // against one instant.
    sch->start_time = qor_cfg_start(sch->con_start_time, sch->start_time, sch->interval, now);
    list_add_tail(&sch->list, &qor->cdpschs);
  }
  return 0;
}

// Fills qor from the children of the root; false after a logged failure.
bool read_root(xmlNode* root, qor_t* qor) {
  // The clock is read once, before any group or schedule is reached.
  const int64_t now = hl_time(nullptr);
  // Children are taken in file order and unknown elements are passed over. A repeated scalar
  // element overrides the earlier one, while repeated list elements add to what is already there.
  for (xmlNode* cur = root->children; cur != nullptr; cur = cur->next) {
    if (named(cur, "ClientGUID")) {
      if (!set_text(&qor->client_guid, cur)) {
        HM_LOG(LOG_ERR, "Failed to allocate memory for qor_t.");
        return false;
      }
    } else if (named(cur, "ClientAlias")) {
      if (!set_text(&qor->client_alias, cur)) {
        HM_LOG(LOG_ERR, "Failed to allocate memory for qor_t.");
        return false;
      }
    } else if (named(cur, "ClientPort")) {
      if (!read_port(cur, &qor->client_port)) return false;
    } else if (named(cur, "ServerPort")) {
      if (!read_port(cur, &qor->server_port)) return false;
    } else if (named(cur, "IPAddrFilter")) {
      if (_cfg_xml_to_filter(cur, &qor->ip_filter) != 0) {
        HM_LOG(LOG_ERR, "Failed to initialize IP filter.");
        return false;
      }
    } else if (named(cur, "Manager")) {
      qor_manager* mngr = _cfg_xml_to_mngr(cur);
      if (mngr == nullptr) {
        HM_LOG(LOG_ERR, "Failed to load manager informations from config file.");
        return false;
      }
      // A later Manager element replaces one read earlier, and the earlier one is released.
      qor_manager_free(qor->manager);
      qor->manager = mngr;
    } else if (named(cur, "DiskGroupList")) {
      if (_cfg_xml_to_grp(cur, qor, now) != 0) {
        HM_LOG(LOG_ERR, "Failed to load consistency groups.");
        return false;
      }
    } else if (named(cur, "CDPScheduleList")) {
      if (_cfg_xml_to_cdpsch(cur, qor, now) != 0) {
        HM_LOG(LOG_ERR, "Failed to load CDP schedules.");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

qor_t* qorcfg_read(const char* path) {
  if (path == nullptr) return nullptr;
  // A missing file gets its own log line here, before libxml2 would report it only as a parse
  // failure.
  if (access(path, F_OK) != 0) {
    HM_LOG(LOG_ERR, "Failed to find '%s'", path);
    return nullptr;
  }
  qor_t* qor = qor_alloc();
  if (qor == nullptr) {
    HM_LOG(LOG_ERR, "Failed to allocate memory for qor_t.");
    return nullptr;
  }
  // libxml2's own error printing is off: the failure is logged here.
  xmlDoc* doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    HM_LOG(LOG_ERR, "Failed to parse config file: %s", path);
    qor_free(qor);
    return nullptr;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  bool ok = false;
  if (root == nullptr)
    HM_LOG(LOG_ERR, "Failed to retrieve root node of config file.");
  else if (xmlStrcmp(root->name, X("Tidewell")) != 0)
    HM_LOG(LOG_ERR, "Config file format error.");
  else
    ok = read_root(root, qor);
  // qor holds strdup'ed copies of every text it took, so the document can go before either outcome
  // is returned.
  xmlFreeDoc(doc);
  if (!ok) {
    qor_free(qor);
    return nullptr;
  }
  return qor;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// An IPv4 address (network byte order) as dotted decimal.
std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, buf, sizeof(buf));
  return buf;
}

// The configuration's addresses as one element of text children.
xmlNode* ip_list_to_xml(xmlNode* parent, const struct list_head* ips, const char* name) {
  // Children are appended to parent in list order. On a null return, the children added so far
  // stay on parent and go when the caller frees it.
  struct list_head* pos;
  list_for_each(pos, ips) {
    const ip_entry* ip = list_entry(pos, ip_entry, list);
    // The temporary string from dotted() lives until the end of this statement, which covers the
    // call.
    if (xmlNewTextChild(parent, nullptr, X(name), X(dotted(ip->addr).c_str())) == nullptr)
      return nullptr;
  }
  return parent;
}

xmlNode* _cfg_filter_to_xml(const qor_t* qor) {
  if (qor == nullptr) {
    HM_LOG(LOG_DEBUG, "Null config handler, no IP filter node generated.");
    return nullptr;
  }
  // The filter element is produced even for an empty list, so the file always carries an
  // IPAddrFilter.
  xmlNode* node = xmlNewNode(nullptr, X("IPAddrFilter"));
  if (node == nullptr || ip_list_to_xml(node, &qor->ip_filter, "IPAddr") == nullptr) {
    HM_LOG(LOG_ERR, "Failed to create node IPAddrFilter.");
    xmlFreeNode(node);
    return nullptr;
  }
  return node;
}

xmlNode* _cfg_mngr_to_xml(const qor_manager* mngr) {
  if (mngr == nullptr) {
    HM_LOG(LOG_DEBUG, "Null manager, no manager node generated.");
    return nullptr;
  }
  xmlNode* node = xmlNewNode(nullptr, X("Manager"));
  // TargetIQN is written only when set, which matches the reader's keeping null for an empty IQN;
  // addresses follow as ManagerIPAddr children.
  bool ok = node != nullptr &&
            xmlNewTextChild(node, nullptr, X("ManagerGUID"), X(mngr->guid)) != nullptr &&
            (mngr->target_iqn == nullptr ||
             xmlNewTextChild(node, nullptr, X("TargetIQN"), X(mngr->target_iqn)) != nullptr) &&
            ip_list_to_xml(node, &mngr->ips, "ManagerIPAddr") != nullptr;
  if (!ok) {
    HM_LOG(LOG_ERR, "Failed to create node Manager.");
    xmlFreeNode(node);
    return nullptr;
  }
  return node;
}

// An attribute value; a null text gives an empty one.
bool set_prop(xmlNode* node, const char* name, const char* value) {
  // A null value is written as an empty attribute, so, for example, an unnamed group comes back
  // from the file named "".
  return xmlNewProp(node, X(name), X(value != nullptr ? value : "")) != nullptr;
}

xmlNode* _cfg_backup_grp_to_xml(const backup_group* grp) {
  if (grp == nullptr) {
    HM_LOG(LOG_DEBUG, "Null group, no backup group node generated.");
    return nullptr;
  }
  // Fifty bytes easily holds the twenty digits of the largest 64-bit value. The values are plain
  // decimal, so read_number takes them back unchanged.
  char con_start[50], start[50], interval[50];
  snprintf(con_start, sizeof(con_start), "%lu", static_cast<unsigned long>(grp->con_start_time));
  snprintf(start, sizeof(start), "%lu", static_cast<unsigned long>(grp->start_time));
  snprintf(interval, sizeof(interval), "%u", grp->interval);

  xmlNode* node = xmlNewNode(nullptr, X("DiskGroup"));
  if (node == nullptr || !set_prop(node, "GroupName", grp->name) ||
      !set_prop(node, "CDPConStartTime", con_start) || !set_prop(node, "CDPStartTime", start) ||
      !set_prop(node, "CDPTimeout", interval)) {
    HM_LOG(LOG_ERR, "Failed to create node DiskGroup.");
    xmlFreeNode(node);
    return nullptr;
  }
  // Each member is written as a Disk element whose DiskGUID attribute is what _cfg_xml_to_grp_disk
  // reads back.
  struct list_head* pos;
  list_for_each(pos, &grp->members) {
    const guid_entry* member = list_entry(pos, guid_entry, list);
    xmlNode* disk = xmlNewChild(node, nullptr, X("Disk"), nullptr);
    if (disk == nullptr || !set_prop(disk, "DiskGUID", member->guid)) {
      HM_LOG(LOG_ERR, "Failed to create node Disk.");
      // Freeing the group node also frees the Disk children already added to it.
      xmlFreeNode(node);
      return nullptr;
    }
  }
  return node;
}

xmlNode* _cfg_cdpsch_to_xml(const cdpsch* sch) {
  if (sch == nullptr) {
    HM_LOG(LOG_DEBUG, "Null schedule, no CDP schedule node generated.");
    return nullptr;
  }
  char con_start[50], start[50], interval[50];
  snprintf(con_start, sizeof(con_start), "%lu", static_cast<unsigned long>(sch->con_start_time));
  snprintf(start, sizeof(start), "%lu", static_cast<unsigned long>(sch->start_time));
  snprintf(interval, sizeof(interval), "%u", sch->interval);
  // Logged at info level for every schedule on every write of the file.
  HM_LOG(LOG_INFO,
         "Ready to write new schedule into config, console start time: %s, start_time: %s, "
         "interval: %s.",
         con_start, start, interval);

  // The children follow the reader's order, though child_text finds each one by name.
  xmlNode* node = xmlNewNode(nullptr, X("CDPSchedule"));
  bool ok = node != nullptr &&
            xmlNewTextChild(node, nullptr, X("CDPLocalLUN"), X(sch->local_guid)) != nullptr &&
            xmlNewTextChild(node, nullptr, X("CDPMirrorLUN"), X(sch->mirror_guid)) != nullptr &&
            xmlNewTextChild(node, nullptr, X("CDPConStartTime"), X(con_start)) != nullptr &&
            xmlNewTextChild(node, nullptr, X("CDPStartTime"), X(start)) != nullptr &&
            xmlNewTextChild(node, nullptr, X("CDPTimeout"), X(interval)) != nullptr;
  if (!ok) {
    HM_LOG(LOG_ERR, "Failed to create node CDPSchedule.");
    xmlFreeNode(node);
    return nullptr;
  }
  return node;
}

// Builds the whole document; null after a logged failure, when nothing may
// be written.
xmlDoc* build_doc(const qor_t* qor) {
  // If formatting fails, when stays "" and the comment is still written with an empty time. The
  // longest text, 30 bytes of prefix and 19 of date, fits in 60.
  char when[32] = "";
  char comment[60] = "";
  time_t now = hl_time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr || strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm) == 0)
    HM_LOG(LOG_WARNING, "Failed to format comment for config file.");
  int n = snprintf(comment, sizeof(comment), "Generated by Tidewell Client: %s", when);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(comment))
    HM_LOG(LOG_WARNING, "Failed to format comment for config file.");

  // No root is made when the document could not be, so the single check below covers both
  // failures.
  xmlDoc* doc = xmlNewDoc(X("1.0"));
  xmlNode* root = doc != nullptr ? xmlNewNode(nullptr, X("Tidewell")) : nullptr;
  if (root == nullptr) {
    HM_LOG(LOG_ERR, "Failed to create config document.");
    xmlFreeDoc(doc);
    return nullptr;
  }
  // From here the document owns root and everything attached to it, so each later failure frees it
  // all with xmlFreeDoc.
  xmlDocSetRootElement(doc, root);
  xmlNode* note = xmlNewDocComment(doc, X(comment));
  // The comment goes inside the root element; a failure to attach it only warns, and the reader
  // skips it because named() matches elements alone.
  if (note == nullptr || xmlAddChild(root, note) == nullptr) {
    HM_LOG(LOG_WARNING, "Failed to attach comment to XML doc.");
    xmlFreeNode(note);
  }

  // Ports are signed 32-bit: 11 characters at most.
  char client_port[12], server_port[12];
  // The ports are written as signed decimal, and the reader refuses anything outside 0 to 65535.
  snprintf(client_port, sizeof(client_port), "%d", qor->client_port);
  snprintf(server_port, sizeof(server_port), "%d", qor->server_port);
  if (xmlNewTextChild(root, nullptr, X("ClientGUID"), X(qor->client_guid)) == nullptr ||
      xmlNewTextChild(root, nullptr, X("ClientAlias"), X(qor->client_alias)) == nullptr ||
      xmlNewTextChild(root, nullptr, X("ClientPort"), X(client_port)) == nullptr ||
      xmlNewTextChild(root, nullptr, X("ServerPort"), X(server_port)) == nullptr) {
    HM_LOG(LOG_ERR, "Failed to create config document.");
    xmlFreeDoc(doc);
    return nullptr;
  }

  // The filter is built detached and then attached; until xmlAddChild succeeds, the document does
  // not own it, which is why it is freed separately.
  xmlNode* filter = _cfg_filter_to_xml(qor);
  if (filter == nullptr) {
    HM_LOG(LOG_ERR, "Failed to generate node IPAddrFilter.");
    xmlFreeDoc(doc);
    return nullptr;
  }
  // This is the one order of steps in the writer where a node is freed both on its own and with
  // the document.
  if (xmlAddChild(root, filter) == nullptr) {
    HM_LOG(LOG_ERR, "Failed to attach node IPAddrFilter to root.");
    xmlFreeNode(filter);
    xmlFreeDoc(doc);
    return nullptr;
  }

  // A null manager leaves the Manager element out, and a later read then leaves qor->manager as
  // qor_alloc set it.
  xmlNode* mngr = _cfg_mngr_to_xml(qor->manager);
  if (qor->manager == nullptr) {
    HM_LOG(LOG_INFO, "No manager node is generated.");
  } else if (mngr == nullptr || xmlAddChild(root, mngr) == nullptr) {
    // A manager that cannot be written must not vanish from the file.
    HM_LOG(LOG_ERR, "Failed to attach node Manager to root.");
    xmlFreeNode(mngr);
    xmlFreeDoc(doc);
    return nullptr;
  }

  // Both list elements are written even when empty, and xmlNewChild attaches each one to root at
  // once.
  xmlNode* groups = xmlNewChild(root, nullptr, X("DiskGroupList"), nullptr);
  if (groups == nullptr) {
    HM_LOG(LOG_ERR, "Failed to generate node DiskGroup.");
    xmlFreeDoc(doc);
    return nullptr;
  }
  struct list_head* pos;
  list_for_each(pos, &qor->groups) {
    xmlNode* grp = _cfg_backup_grp_to_xml(list_entry(pos, backup_group, list));
    if (grp == nullptr) {
      HM_LOG(LOG_ERR, "Failed to generate node DiskGroup.");
      xmlFreeDoc(doc);
      return nullptr;
    }
    if (xmlAddChild(groups, grp) == nullptr) {
      HM_LOG(LOG_ERR, "Failed to attach node DiskGroup to list.");
      xmlFreeNode(grp);
      xmlFreeDoc(doc);
      return nullptr;
    }
  }

  // As with groups, each schedule node is built detached and then attached to this list.
  xmlNode* schedules = xmlNewChild(root, nullptr, X("CDPScheduleList"), nullptr);
  if (schedules == nullptr) {
    HM_LOG(LOG_ERR, "Failed to generate node CDPSchedule.");
    xmlFreeDoc(doc);
    return nullptr;
  }
  list_for_each(pos, &qor->cdpschs) {
    xmlNode* sch = _cfg_cdpsch_to_xml(list_entry(pos, cdpsch, list));
    if (sch == nullptr) {
      HM_LOG(LOG_ERR, "Failed to generate node CDPSchedule.");
      xmlFreeDoc(doc);
      return nullptr;
    }
    if (xmlAddChild(schedules, sch) == nullptr) {
      HM_LOG(LOG_ERR, "Failed to attach node CDPSChedule to list.");
      xmlFreeNode(sch);
      xmlFreeDoc(doc);
      return nullptr;
    }
  }
  // The caller owns the document and frees it with xmlFreeDoc.
  return doc;
}

// The function loops over short writes until all len bytes are out, so one call can stand for many
// writes.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    // An interrupted write that wrote nothing is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 would leave errno stale, so it is set to EIO for the caller's log.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The bytes become the file at path only once they are whole on disk: they
// go to a temporary file beside it, which is synced and renamed over it.  A
// full disk or a crash on the way leaves the old file as it was; the client
// GUID and the manager in it are the host's identity.
bool qor_save_whole(const char* path, const char* data, size_t len) {
  // The temporary file sits beside the target, so the rename stays within one filesystem and can
  // replace the file in one step.
  std::string tmp = std::string(path) + ".tmp";
  // A leftover file from an earlier failed save is removed first, so the exclusive create below
  // can succeed.
  unlink(tmp.c_str());
  // O_EXCL and O_NOFOLLOW refuse any file or symlink that appears at the name between the unlink
  // and the open. Mode 0600 keeps the file readable by its owner alone.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    HM_LOG(LOG_ERR, "Failed to save config file '%s': %s", path, strerror(errno));
    return false;
  }
  // fsync runs only after every byte is written, so the rename below replaces the file only with
  // content already on disk.
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  // errno is saved at once, because close could overwrite the cause of a failed write or sync.
  int err = errno;
  // A close failure counts only when everything before it succeeded; otherwise the first cause is
  // the one reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces path in one step, so a reader sees either the whole old file or the whole new
  // one.
  if (ok && rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    HM_LOG(LOG_ERR, "Failed to save config file '%s': %s", path, strerror(err));
    // On every failure the temporary file is removed and path is left untouched.
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself lasts only once the directory is on disk.
  std::string dir(path);
  // This derives the directory to sync: "/etc/qorcd.conf" gives "/etc", "/qorcd.conf" gives "/",
  // and "qorcd.conf" gives ".".
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or synced does not fail the save, because path already holds
  // the new content.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

int qorcfg_write(const char* path, qor_t* qor) {
  // Both null cases return -1 before anything is built or logged.
  if (path == nullptr || qor == nullptr) return -1;
  xmlDoc* doc = build_doc(qor);
  if (doc == nullptr) return -1;
  xmlChar* mem = nullptr;
  int size = 0;
  // The document is serialized with indentation as UTF-8 into a buffer that must be released with
  // xmlFree.
  xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "utf-8", 1);
  xmlFreeDoc(doc);
  // An empty or missing buffer is refused before the save, so a failed serialization cannot
  // replace the file with nothing.
  if (mem == nullptr || size <= 0) {
    HM_LOG(LOG_ERR, "Failed to save config file '%s': %s", path, "no document");
    xmlFree(mem);
    return -1;
  }
  // The buffer is released whatever the save returns; 0 only when path now holds this document.
  const bool saved = qor_save_whole(path, reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return saved ? 0 : -1;
}
