// Writes src/web/encoding_indexes.inc from the Encoding Standard's indexes as npm text-encoding
// carries them: node scripts/make-encoding-indexes.js <encoding-indexes.js> <output>
const fs = require('fs');
const m = { exports: {} };
const f = new Function('module', 'exports', fs.readFileSync(process.argv[2], 'utf8'));
f.call({}, m, m.exports);
const o = m.exports['encoding-indexes'];
// The Standard's index-gb18030 follows GB18030-2022 since 2023 (as browsers decode it):
// these pointers left the private use area.
const gb2022 = { 7182: 0xfe10, 7183: 0xfe12, 7184: 0xfe11, 7185: 0xfe13, 7186: 0xfe14,
  7187: 0xfe15, 7188: 0xfe16, 7201: 0xfe17, 7202: 0xfe18, 7208: 0xfe19, 23775: 0x9fb4,
  23783: 0x9fb5, 23788: 0x9fb6, 23789: 0x9fb7, 23795: 0x9fb8, 23812: 0x9fb9, 23829: 0x9fba,
  23845: 0x9fbb };
for (const [pointer, cp] of Object.entries(gb2022)) o['gb18030'][Number(pointer)] = cp;
let out = '// The indexes of the Encoding Standard (index-*.txt), as data: a null entry is 0.\n// Generated from the Standard\'s index files; do not edit by hand.\n\n';
function arr(name, type, values) {
  out += `constexpr ${type} ${name}[] = {`;
  values.forEach((v, i) => { if (i % 16 === 0) out += '\n   '; out += ' ' + (v === null ? 0 : v) + ','; });
  out += '\n};\n\n';
}
const single = ['ibm866','iso-8859-2','iso-8859-3','iso-8859-4','iso-8859-5','iso-8859-6','iso-8859-7','iso-8859-8','iso-8859-10','iso-8859-13','iso-8859-14','iso-8859-15','iso-8859-16','koi8-r','koi8-u','macintosh','windows-874','windows-1250','windows-1251','windows-1252','windows-1253','windows-1254','windows-1255','windows-1256','windows-1257','windows-1258','x-mac-cyrillic'];
for (const n of single) arr('k_index_' + n.replace(/-/g, '_'), 'std::uint16_t', o[n]);
arr('k_index_big5', 'std::uint32_t', o['big5']);
arr('k_index_euc_kr', 'std::uint16_t', o['euc-kr']);
arr('k_index_gb18030', 'std::uint16_t', o['gb18030']);
arr('k_index_jis0208', 'std::uint16_t', o['jis0208']);
arr('k_index_jis0212', 'std::uint16_t', o['jis0212']);
arr('k_index_gb18030_ranges', 'std::uint32_t', o['gb18030-ranges'].flat());
fs.writeFileSync(process.argv[3], out);
