#!/usr/bin/env python3
"""Writes a deterministic corpus of absolute URLs, one per line, for the URL benchmark."""
import random
import sys

N = 100_000
rng = random.Random(20240611)

words = ("news article blog post item product category search user profile docs api v2 "
         "static images assets 2023 2024 index about contact help faq login archive feed "
         "tag page wiki Main_Page en de library reference guide tutorial watch video").split()
sld = ("example github stackoverflow wikipedia mozilla python nytimes bbc reddit medium "
       "youtube amazon gnu kernel debian arxiv nature theguardian spiegel lemonde").split()
tlds = "com org net io de co.uk fr info dev".split()
subs = ["www.", "www.", "www.", "", "", "m.", "blog.", "docs.", "api.", "en.", "WWW."]
idn = ["bücher.de", "münchen.example", "пример.рф", "例え.jp", "faß.de", "ñandú.es",
       "δοκιμή.gr", "xn--bcher-kva.de", "日本語.jp", "straße.example"]
params = ("q id page sort lang ref s t v format limit offset utm_source utm_medium "
          "utm_campaign fbclid gclid session").split()
values = ("1 42 abc hello%20world a+b en desc true 2024-01-01 caf%C3%A9 x%2Fy newsletter "
          "twitter 0 long_value_here").split()
unicode_bits = ["é", "ü", "日本", "%E2%9C%93", "%20", "~", "@", ":"]


def host():
    r = rng.random()
    if r < 0.03:
        return rng.choice(idn)
    if r < 0.04:
        return ".".join(str(rng.randrange(256)) for _ in range(4))
    if r < 0.045:
        return "[2001:db8::%x:%x]" % (rng.randrange(65536), rng.randrange(65536))
    return rng.choice(subs) + rng.choice(sld) + "." + rng.choice(tlds)


def path():
    segs = []
    for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 3, 4, 5, 6])):
        w = rng.choice(words)
        r = rng.random()
        if r < 0.05:
            w += rng.choice(unicode_bits)
        elif r < 0.08:
            w = ".."
        elif r < 0.15:
            w += "-" + str(rng.randrange(100000))
        segs.append(w)
    p = "/" + "/".join(segs)
    if segs and rng.random() < 0.3:
        p += rng.choice([".html", ".php", "/", ".pdf"])
    return p


def url():
    scheme = "https" if rng.random() < 0.78 else "http"
    userinfo = ""
    if rng.random() < 0.01:
        userinfo = rng.choice(["user", "admin:secret", "j%40doe:p%3Ass"]) + "@"
    port = ""
    if rng.random() < 0.05:
        port = ":" + str(rng.choice([80, 443, 8080, 8443, 3000, 5000]))
    u = scheme + "://" + userinfo + host() + port + path()
    if rng.random() < 0.4:
        n = rng.randint(1, 5)
        u += "?" + "&".join(rng.choice(params) + "=" + rng.choice(values) for _ in range(n))
    if rng.random() < 0.15:
        u += "#" + rng.choice(["top", "section-2", "comments", "L10-L20", "%C3%A9t%C3%A9"])
    return u


with open(sys.argv[1], "w", encoding="utf-8") as f:
    for _ in range(N):
        f.write(url() + "\n")
