#!/usr/bin/env python3
"""Writes the catalogue documents data/v3/{venues,assets,tickers,coverage}.json from the
curated lists in this folder. Run from anywhere; needs no network:

    python3 market-data/data/source/generate.py

Identifiers are name-based (version 5) UUIDs under our own namespace, so a ticker keeps its
id, and every file stored under it stays valid, when the documents are regenerated:
  ticker               ticker:<provider>:<venue code>:<ticker symbol>
  stock or ETF asset   asset:<provider>:<venue code>:<listing symbol>
  currency (fiat)      asset:fiat:<symbol>
  crypto asset         asset:crypto:<symbol>
Currencies and crypto assets are shared by every ticker that trades them, so their names
carry no venue.
"""

import json
import pathlib
import sys
import uuid

NAMESPACE = uuid.UUID("3f9a2c71-5b8e-4d06-a1c4-7e2b9d5f8c30")
SOURCE = pathlib.Path(__file__).resolve().parent
OUT = SOURCE.parent / "v3"

BINANCE_INTERVALS = ["1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h",
                     "12h", "1d", "3d", "1w", "1mo"]
QUOTE_BY_VENUE = {"XNYS": "USD", "ARCX": "USD", "XASE": "USD", "XNAS": "USD", "BATS": "USD",
                  "us": "USD", "PINX": "USD", "OTCB": "USD", "OTCQ": "USD", "CAVE": "USD",
                  "PSGM": "USD", "OTCM": "USD", "otcbb": "USD", "nmfqs": "USD",
                  "XLON": "GBP", "XETR": "EUR", "XTSE": "CAD", "XNSA": "NGN"}
UNSAFE = ("/", "\\", "\0", "..")


def fail(message):
    sys.exit(f"generate.py: {message}")


def make_id(name):
    return str(uuid.uuid5(NAMESPACE, name))


def rows(file_name, fields_min, fields_max):
    for number, line in enumerate((SOURCE / file_name).read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("@"):
            yield number, ["@"] + line[1:].split()
            continue
        fields = [f.strip() for f in line.split("|")]
        if not fields_min <= len(fields) <= fields_max:
            fail(f"{file_name}:{number}: expected {fields_min} to {fields_max} fields")
        yield number, fields + [""] * (fields_max - len(fields))


def check_text(where, text):
    if not text or any(bad in text for bad in UNSAFE):
        fail(f"{where}: {text!r} cannot be used as a code or symbol")


def main():
    venues = []
    for number, (code, name, mic, country) in rows("venues.txt", 4, 4):
        check_text(f"venues.txt:{number}", code)
        venues.append({"code": code, "name": name, "mic": None if mic == "-" else mic,
                       "country": None if country == "-" else country})
    venue_codes = {v["code"] for v in venues}

    assets, tickers = [], []
    currency = {}  # symbol -> asset id, for fiat and crypto assets
    binance_pairs = []  # (base symbol, quote symbol), in curated order

    for _, (symbol, name, sign, quotes) in rows("fiat_assets.txt", 3, 4):
        currency[symbol] = make_id(f"asset:fiat:{symbol}")
        assets.append({"id": currency[symbol], "type": "fiat", "symbol": symbol, "name": name,
                       "sign": sign})
        binance_pairs += [(symbol, q) for q in quotes.split()]
    fiat_rows = list(assets)
    assets = []
    for _, (symbol, name, quotes) in rows("crypto_assets.txt", 3, 3):
        if symbol in currency:
            fail(f"crypto asset {symbol} listed twice")
        currency[symbol] = make_id(f"asset:crypto:{symbol}")
        assets.append({"id": currency[symbol], "type": "crypto", "symbol": symbol, "name": name,
                       "sign": None})
        binance_pairs += [(symbol, q) for q in quotes.split()]
    crypto_rows = assets

    feeds = set()

    def add_ticker(provider, market, symbol, base, quote, broker):
        check_text(f"{provider} {market}", symbol)
        if market not in venue_codes:
            fail(f"{symbol}: unknown venue {market}")
        if (provider, market, symbol) in feeds:
            fail(f"{provider} serves {symbol} on {market} twice")
        feeds.add((provider, market, symbol))
        tickers.append({"id": make_id(f"ticker:{provider}:{market}:{symbol}"), "symbol": symbol,
                        "base": base, "quote": quote, "market": market, "broker": broker,
                        "provider": provider})

    for base, quote in binance_pairs:
        if quote not in currency:
            fail(f"pair {base}{quote}: quote {quote} is no listed asset")
        add_ticker("binance", "binance", base + quote, currency[base], currency[quote], "binance")

    listing_rows = []
    for provider, files in (("eodhd", ["eodhd_us.txt", "eodhd_world.txt"]),
                            ("ngnmarket", ["ngnmarket.txt"])):
        for file_name in files:
            venue = kind = None
            for number, fields in rows(file_name, 2, 3):
                if fields[0] == "@":
                    _, venue, kind = fields
                    if kind not in ("stock", "etf", "fund"):
                        fail(f"{file_name}:{number}: unknown asset type {kind}")
                    continue
                if venue is None:
                    fail(f"{file_name}:{number}: listing before the first venue block")
                symbol, name, asset_symbol = fields
                asset_id = make_id(f"asset:{provider}:{venue}:{symbol}")
                listing_rows.append({"id": asset_id, "type": kind,
                                     "symbol": asset_symbol or symbol, "name": name})
                quote = currency[QUOTE_BY_VENUE[venue]]
                add_ticker(provider, venue, symbol, asset_id, quote, None)

    assets = fiat_rows + crypto_rows + listing_rows
    ids = [a["id"] for a in assets]
    if len(set(ids)) != len(ids):
        fail("two assets share an id")
    used = {t["base"] for t in tickers} | {t["quote"] for t in tickers}
    for asset in assets:
        if asset["id"] not in used:
            fail(f"asset {asset['symbol']} is the base or quote of no ticker")

    coverage = {
        "providers": {
            "binance": {"intervals": BINANCE_INTERVALS, "from": None, "live": True},
            "eodhd": {"intervals": ["1d"], "from": None, "live": False},
            "ngnmarket": {"intervals": ["1d"], "from": None, "live": False},
        },
        "venues": {"ngnmarket": {"us": {"from": "2021-08-03"}}},
        "feeds": {},
    }

    OUT.mkdir(parents=True, exist_ok=True)
    for name, value in (("venues", venues), ("assets", assets), ("coverage", coverage),
                        ("tickers", tickers)):
        text = json.dumps(value, indent=4, ensure_ascii=True) + "\n"
        (OUT / f"{name}.json").write_text(text, encoding="ascii", newline="\n")
    counts = {}
    for t in tickers:
        counts[(t["provider"], t["market"])] = counts.get((t["provider"], t["market"]), 0) + 1
    print(f"{len(venues)} venues, {len(assets)} assets, {len(tickers)} tickers")
    for (provider, market), n in counts.items():
        print(f"  {provider:10} {market:8} {n}")


if __name__ == "__main__":
    main()
