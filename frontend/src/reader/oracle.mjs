// An independent check of what the sanitiser let through: every element, attribute and address
// left in a parsed article must lie inside the allowed sets. The function is self-contained so
// the browser tests can run its source inside either engine's own parse of the same HTML.

export function articleViolations(root) {
  const ELEMENTS = new Set(
    ("a abbr acronym address area article aside b bdi bdo big blink blockquote body br caption center cite code col colgroup " +
      "content data dd decorator del details dfn dir div dl dt element em figcaption figure font footer h1 h2 h3 h4 h5 h6 " +
      "head header hgroup hr html i img ins kbd legend li main map mark marquee menu menuitem meter nav nobr ol p picture " +
      "pre progress q rp rt ruby s samp search section shadow small spacer span strike strong sub summary sup table tbody " +
      "td tfoot th thead time tr tt u ul var wbr").split(" "),
  );
  const ATTRIBUTES = new Set(
    ("accept align alt autocapitalize autocomplete autopictureinpicture autoplay bgcolor border capture cellpadding " +
      "cellspacing checked cite clear color cols colspan command commandfor controls controlslist coords crossorigin " +
      "datetime decoding default dir disabled disablepictureinpicture disableremoteplayback download draggable enctype " +
      "enterkeyhint exportparts face for headers height hidden high href hreflang id inert inputmode integrity ismap kind " +
      "label lang list loading loop low max maxlength media method min minlength multiple muted name nonce noshade " +
      "novalidate nowrap open optimum part pattern placeholder playsinline popover popovertarget popovertargetaction " +
      "preload pubdate radiogroup readonly referrerpolicy rel required rev reversed role rows rowspan spellcheck scope " +
      "selected shape size sizes slot span srclang start src srcset step summary tabindex title translate type usemap " +
      "valign value width wrap xmlns").split(" "),
  );
  const ADDRESSES = new Set(["href", "src", "cite", "longdesc", "usemap", "action", "formaction", "poster", "background"]);
  const absolute = (value) => {
    try {
      const url = new URL(value);
      return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:";
    } catch {
      return false;
    }
  };
  const problems = [];
  const visit = (element) => {
    const name = element.localName;
    const where = `<${name}>`;
    if (element.namespaceURI !== "http://www.w3.org/1999/xhtml") problems.push(`${where} outside HTML (${element.namespaceURI})`);
    if (!ELEMENTS.has(name)) problems.push(`element ${where}`);
    for (const attribute of [...element.attributes]) {
      const attr = attribute.name.toLowerCase();
      const value = attribute.value;
      if (!ATTRIBUTES.has(attr)) problems.push(`attribute ${attr} on ${where}`);
      const compact = value.replace(/[\u0000-\u0020]/g, "");
      if (/^data:/i.test(compact) && !(name === "img" && attr === "src" && /^data:image\/(?:png|jpeg|gif|webp|avif)[;,]/i.test(compact))) {
        problems.push(`data: value in ${attr} on ${where}`);
      }
      if (ADDRESSES.has(attr)) {
        const jump = attr === "href" && compact.startsWith("#user-content-");
        const picture = attr === "src" && name === "img" && /^data:image\//i.test(compact);
        if (!jump && !picture && !absolute(compact)) problems.push(`address ${attr}="${value.slice(0, 60)}" on ${where}`);
        if (attr === "src" && !picture && !/^https?:/i.test(compact)) problems.push(`picture address ${value.slice(0, 60)}`);
      }
      if (attr === "srcset") {
        for (const part of value.split(",")) {
          const url = part.trim().split(/\s+/)[0];
          if (url && !/^https?:\/\//i.test(url)) problems.push(`source set entry ${url.slice(0, 60)}`);
        }
      }
      if ((attr === "id" || attr === "name") && !value.startsWith("user-content-")) problems.push(`${attr}="${value}" without prefix`);
    }
    if (name === "template" || element.shadowRoot) problems.push(`hidden content in ${where}`);
    for (const child of [...element.children]) visit(child);
  };
  for (const child of [...root.children]) visit(child);
  // Comments may hide markup that a later parse turns into elements.
  const doc = root.ownerDocument ?? root;
  const walker = doc.createTreeWalker(root, 0x80);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (/[<>]/.test(String(node.nodeValue))) problems.push(`comment ${String(node.nodeValue).slice(0, 40)}`);
  }
  return problems;
}
