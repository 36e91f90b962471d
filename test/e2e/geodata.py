"""Our own GeoIP and GeoSite test data: text lists (data/geoip.txt, data/geosite.txt) turned into
the GeoIPList and GeoSiteList messages that the control tool reads, and entries of those messages
as routing-rule fields in text form, the way the control tool folds them into a configuration."""

import ipaddress
import os

import pbconfig

DATA = os.path.join(os.path.dirname(__file__), "data")
DOMAIN_TYPES = {"keyword": "Plain", "regexp": "Regex", "domain": "RootDomain", "full": "Full"}


def _entries(name):
    with open(os.path.join(DATA, name)) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                yield fields[0], fields[1:]


def _cidr(text):
    net = ipaddress.ip_network(text, strict=False)
    return f"cidr {{ ip: {pbconfig.quote(net.network_address.packed)} prefix: {net.prefixlen} }} "


def _domain(text):
    kind, value = text.split(":", 1)
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    return f'domain {{ type: {DOMAIN_TYPES[kind]} value: "{escaped}" }} '


def geoip_list():
    """The serialized GeoIPList of data/geoip.txt."""
    text = "".join(f'entry {{ country_code: "{code}" {"".join(_cidr(c) for c in cidrs)}}}\n'
                   for code, cidrs in _entries("geoip.txt"))
    return pbconfig.encode("norrix.core.app.router.GeoIPList", text)


def geosite_list():
    """The serialized GeoSiteList of data/geosite.txt."""
    text = "".join(f'entry {{ country_code: "{code}" {"".join(_domain(d) for d in domains)}}}\n'
                   for code, domains in _entries("geosite.txt"))
    return pbconfig.encode("norrix.core.app.router.GeoSiteList", text)


def _entry(list_type, data, code):
    """The text of the entry of the serialized list whose code is `code`, without its braces."""
    text = pbconfig.decode(list_type, data)
    depth, start = 0, None
    for i, ch in enumerate(text):
        if ch == "{":
            if depth == 0:
                start = i + 1
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0 and f'country_code: "{code}"' in text[start:i].split("\n", 2)[1]:
                return text[start:i]
    raise KeyError(code)


def geoip_rule(code, field="geoip"):
    """The rule field holding the GeoIP entry of the code (as the control tool folds it in)."""
    return f"{field} {{ {_entry('norrix.core.app.router.GeoIPList', geoip_list(), code)} }} "


def geosite_rule(code):
    """The rule's domain fields of the GeoSite entry of the code."""
    entry = _entry("norrix.core.app.router.GeoSiteList", geosite_list(), code)
    return "\n".join(line for line in entry.splitlines() if "country_code" not in line) + " "
