(function () {
  "use strict";
  // Every name comes from the build and may hold any text: it reaches the page
  // through textContent or a property, never as markup.
  var data = JSON.parse(document.getElementById("qm-data").textContent);
  var compared = data.totals.change !== null;
  var number = new Intl.NumberFormat("en-US");
  var PAGE_ROWS = 100;
  var MAX_BOXES = 6000;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function add(parent, child) { parent.appendChild(child); return child; }
  function bytes(n) { return n === null || n === undefined ? "–" : number.format(n); }
  function signed(n) {
    if (n === null || n === undefined) return "–";
    if (n === 0) return "0";
    return (n > 0 ? "+" : "−") + number.format(Math.abs(n));
  }
  function percent(p, withSign) {
    if (p === null || p === undefined) return "–";
    return (withSign && p > 0 ? "+" : "") + p.toFixed(withSign ? 2 : 1) + " %";
  }
  function changeClass(n) { return n > 0 ? "grow" : n < 0 ? "shrink" : ""; }

  var body = document.body;

  // -- header and totals ------------------------------------------------------
  var header = add(body, el("header"));
  add(header, el("h1", null, "Memory footprint of " + (data.meta.target || "an unnamed target")));
  add(header, el("p", "meta", [
    "toolchain " + (data.meta.toolchain || "unknown"), "analysed " + data.meta.timestamp,
    "quellmark " + data.meta.version].join(" · ")));
  var cards = add(header, el("div", "cards"));
  [["Flash", "flash"], ["RAM", "ram"]].forEach(function (pair) {
    var card = add(cards, el("div", "card"));
    add(card, el("div", "label", pair[0]));
    add(card, el("div", "value", bytes(data.totals[pair[1]]) + " B"));
    if (compared) {
      var d = data.totals.change[pair[1]];
      add(card, el("div", "delta " + changeClass(d), signed(d) + " B since the baseline"));
    }
  });
  var issueCard = add(cards, el("div", "card"));
  add(issueCard, el("div", "label", "Issues"));
  add(issueCard, el("div", "value", data.issue_counts.error + " error · " + data.issue_counts.warning +
    " warning · " + data.issue_counts.info + " info"));
  if (!compared) add(issueCard, el("div", "delta", "no baseline to compare with"));

  var search = add(header, el("input", "search"));
  search.type = "search";
  search.placeholder = "Search symbols, object files, archives, sections";
  search.setAttribute("aria-label", "Search");

  // -- issues: what may block the build comes first --------------------------
  var issueBox = add(body, el("section"));
  add(issueBox, el("h2", null, "Issues"));
  if (!data.issues.length) add(issueBox, el("p", "info", "No issues."));
  var list = add(issueBox, el("ul", "issues"));
  data.issues.forEach(function (issue) {
    var li = add(list, el("li", "sev-" + issue[0]));
    add(li, el("span", "sev", issue[0]));
    add(li, el("code", null, issue[1]));
    add(li, el("span", "title", issue[2]));
    if (issue[3]) add(li, el("div", "desc", issue[3]));
  });

  // -- regions ----------------------------------------------------------------
  var regionBox = add(body, el("section"));
  add(regionBox, el("h2", null, "Regions"));
  var regionTable = add(regionBox, el("table", "regions"));
  var rhead = add(add(regionTable, el("thead")), el("tr"));
  ["Region", "Category", "Used", "Free", "Size", "Used %", ""].concat(compared ? ["Change"] : [])
    .forEach(function (t, i) { add(rhead, el("th", i >= 2 && i <= 5 || i === 7 ? "num" : null, t)); });
  var rbody = add(regionTable, el("tbody"));
  data.regions.forEach(function (r) {
    var tr = add(rbody, el("tr"));
    add(tr, el("td", null, r.name));
    add(tr, el("td", null, r.category));
    add(tr, el("td", "num", bytes(r.used)));
    add(tr, el("td", "num", bytes(r.free)));
    add(tr, el("td", "num", r.length ? bytes(r.length) : "–"));
    add(tr, el("td", "num", percent(r.percent)));
    var bar = add(add(tr, el("td", "barcell")), el("div", "bar"));
    if (r.percent !== null) {
      var fill = add(bar, el("div", "fill" + (r.percent > 100 ? " over" : r.percent >= 90 ? " high" : "")));
      fill.style.width = Math.min(r.percent, 100) + "%";
    }
    if (compared) add(tr, el("td", "num " + changeClass(r.change), signed(r.change)));
  });

  // -- treemaps ---------------------------------------------------------------
  var maps = [];
  var colourByChange = compared;
  var UNCHANGED = "#c6d4e1";
  var palette = ["#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#edc948", "#9c755f", "#bab0ac",
                 "#e15759", "#ff9da7"];
  function hue(name) {
    var h = 0;
    for (var i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) | 0;
    return palette[Math.abs(h) % palette.length];
  }
  function leafColour(node, group) {
    var kind = node[2];
    if (kind === "free") return null;  // striped, by the style sheet
    if (kind === "gap" || kind === "rest") return "#d5d5d5";
    if (colourByChange && kind === "symbol") {
      var d = node[3] || 0;
      if (d > 0) return "#d73027";
      if (d < 0) return "#1a9850";
      return UNCHANGED;
    }
    return hue(group || node[0]);
  }

  // Squarified layout of `nodes` (sorted largest first) into the rectangle.
  function squarify(nodes, x, y, w, h, place) {
    var total = 0, i;
    for (i = 0; i < nodes.length; i++) total += nodes[i][1];
    if (total <= 0 || w <= 0 || h <= 0) return;
    var scale = w * h / total;
    i = 0;
    while (i < nodes.length && w > 0 && h > 0) {
      var side = Math.min(w, h), s2 = side * side;
      var first = nodes[i][1] * scale, sum = first, j = i + 1;
      var worst = Math.max(s2 * first / (sum * sum), (sum * sum) / (s2 * first));
      while (j < nodes.length) {
        var a = nodes[j][1] * scale;
        if (a <= 0) break;
        var next = sum + a;
        var ratio = Math.max(s2 * first / (next * next), (next * next) / (s2 * a));
        if (ratio > worst) break;
        worst = ratio; sum = next; j++;
      }
      var thick = sum / side, k, offset = 0;
      for (k = i; k < j; k++) {
        var len = nodes[k][1] * scale / thick;
        if (w >= h) place(nodes[k], x, y + offset, thick, len);
        else place(nodes[k], x + offset, y, len, thick);
        offset += len;
      }
      if (w >= h) { x += thick; w -= thick; } else { y += thick; h -= thick; }
      i = j;
      while (i < nodes.length && nodes[i][1] <= 0) i++;
    }
  }

  function Treemap(title, root) {
    var self = this;
    var box = add(body, el("section", "treemap-box"));
    add(box, el("h2", null, title));
    this.crumbs = add(box, el("nav", "crumbs"));
    add(box, el("p", "info", "Click a rectangle to zoom in. " + (compared ?
      "Red symbols grew since the baseline, green ones shrank; " : "") +
      "striped is free space, grey is bytes outside any symbol or many small symbols merged."));
    this.area = add(box, el("div", "treemap"));
    this.area.setAttribute("data-treemap", title);
    this.path = [root];
    this.boxes = [];
    if (!root[1]) {
      this.area.classList.add("empty");
      this.area.textContent = "Nothing in " + title.toLowerCase() + " regions.";
      return;
    }
    this.area.addEventListener("click", function (event) {
      var target = event.target.closest(".node");
      if (!target || target.qmNode === undefined) return;
      var node = target.qmNode;
      if (node[4].length && node !== self.path[self.path.length - 1]) {
        self.path = target.qmPath;
        self.draw();
      }
    });
  }
  Treemap.prototype.draw = function () {
    var self = this, area = this.area;
    if (area.classList.contains("empty")) return;
    while (area.firstChild) area.removeChild(area.firstChild);
    while (this.crumbs.firstChild) this.crumbs.removeChild(this.crumbs.firstChild);
    this.path.forEach(function (node, depth) {
      var crumb = add(self.crumbs, el("button", "crumb", depth === 0 ? "all regions" : node[0]));
      crumb.type = "button";
      crumb.addEventListener("click", function () { self.path = self.path.slice(0, depth + 1); self.draw(); });
    });
    this.boxes = [];
    var count = 0;
    var W = area.clientWidth, H = area.clientHeight;
    function draw(node, path, x, y, w, h, group) {
      if (count >= MAX_BOXES || w < 2 || h < 2) return;
      if (node[2] === "root") {
        squarify(node[4], x, y, w, h, function (child, cx, cy, cw, ch) {
          draw(child, path.concat([child]), cx, cy, cw, ch, null);
        });
        return;
      }
      count++;
      var div = el("div", "node kind-" + node[2]);
      div.style.left = x + "px"; div.style.top = y + "px";
      div.style.width = Math.max(w - 1, 1) + "px"; div.style.height = Math.max(h - 1, 1) + "px";
      div.qmNode = node; div.qmPath = path;
      var tip = node[0] + "\n" + bytes(node[1]) + " B";
      if (compared && node[3] !== null && node[3] !== undefined) tip += "\n" + signed(node[3]) + " B since the baseline";
      div.title = tip;
      var children = node[4];
      if (!children.length) {
        var colour = leafColour(node, group);
        if (colour) div.style.background = colour;
        if (colour === UNCHANGED) div.classList.add("unchanged");
      }
      if (w > 36 && h > 14) add(div, el("span", "label", node[0]));
      area.appendChild(div);
      self.boxes.push([div, node[0].toLowerCase()]);
      if (children.length && w > 12 && h > 24) {
        squarify(children, x + 2, y + 16, w - 4, h - 18, function (child, cx, cy, cw, ch) {
          draw(child, path.concat([child]), cx, cy, cw, ch, node[2] === "group" ? node[0] : group);
        });
      }
    }
    var top = this.path[this.path.length - 1];
    draw(top, this.path, 0, 0, W, H, null);
    area.setAttribute("data-boxes", String(count));
    this.highlight(currentQuery);
  };
  Treemap.prototype.highlight = function (query) {
    this.area.classList.toggle("searching", !!query);
    for (var i = 0; i < this.boxes.length; i++) {
      this.boxes[i][0].classList.toggle("hit", !!query && this.boxes[i][1].indexOf(query) >= 0);
    }
  };

  // -- tables -----------------------------------------------------------------
  function compare(a, b) {
    if (a === b) return 0;
    if (a === null || a === undefined) return 1;
    if (b === null || b === undefined) return -1;
    return a < b ? -1 : 1;
  }

  // A sortable, paged table over `count` rows; each column reads row i.
  function Table(parent, title, count, columns, haystack, sortColumn) {
    var self = this;
    var box = add(parent, el("section"));
    add(box, el("h2", null, title));
    this.info = add(box, el("p", "info"));
    var table = add(box, el("table", "data"));
    var head = add(add(table, el("thead")), el("tr"));
    this.body = add(table, el("tbody"));
    var pager = add(box, el("div", "pager"));
    this.prev = add(pager, el("button", null, "◀ previous"));
    this.next = add(pager, el("button", null, "next ▶"));
    this.prev.type = this.next.type = "button";
    this.columns = columns; this.count = count; this.haystack = haystack;
    this.all = new Array(count);
    for (var i = 0; i < count; i++) this.all[i] = i;
    this.rows = this.all; this.page = 0; this.sortBy = sortColumn; this.descending = true;
    this.heads = columns.map(function (col, index) {
      var th = add(head, el("th", (col.num ? "num " : "") + "sortable", col.title));
      th.addEventListener("click", function () {
        self.descending = self.sortBy === index ? !self.descending : !!col.num;
        self.sortBy = index; self.sort(); self.render();
      });
      return th;
    });
    this.prev.addEventListener("click", function () { self.page--; self.render(); });
    this.next.addEventListener("click", function () { self.page++; self.render(); });
    this.sort();
  }
  Table.prototype.sort = function () {
    var key = this.columns[this.sortBy].key, sign = this.descending ? -1 : 1;
    var order = function (a, b) {
      var c = compare(key(a), key(b));
      if (c === 0) return a - b;
      var ka = key(a), kb = key(b);
      if (ka === null || ka === undefined || kb === null || kb === undefined) return c;
      return c * sign;
    };
    this.all.sort(order);
    if (this.rows !== this.all) this.rows.sort(order);
    var self = this;
    this.heads.forEach(function (th, i) {
      th.setAttribute("aria-sort", i !== self.sortBy ? "none" : self.descending ? "descending" : "ascending");
    });
  };
  Table.prototype.filter = function (query) {
    if (!query) { this.rows = this.all; }
    else {
      var hay = this.haystack, all = this.all, rows = [];
      for (var i = 0; i < all.length; i++) if (hay(all[i]).indexOf(query) >= 0) rows.push(all[i]);
      this.rows = rows;
    }
    this.page = 0;
    this.render();
  };
  Table.prototype.render = function () {
    var pages = Math.max(1, Math.ceil(this.rows.length / PAGE_ROWS));
    this.page = Math.min(Math.max(this.page, 0), pages - 1);
    var start = this.page * PAGE_ROWS, end = Math.min(start + PAGE_ROWS, this.rows.length);
    var fragment = document.createDocumentFragment();
    for (var r = start; r < end; r++) {
      var i = this.rows[r], tr = el("tr");
      for (var c = 0; c < this.columns.length; c++) {
        var col = this.columns[c];
        tr.appendChild(el("td", (col.num ? "num " : "") + (col.cls ? col.cls(i) : ""), col.text(i)));
      }
      fragment.appendChild(tr);
    }
    this.body.textContent = "";
    this.body.appendChild(fragment);
    this.info.textContent = (this.rows.length ? "Rows " + number.format(start + 1) + "–" + number.format(end) :
      "No rows") + " of " + number.format(this.rows.length) +
      (this.rows.length !== this.count ? " (of " + number.format(this.count) + ")" : "");
    this.prev.disabled = this.page === 0;
    this.next.disabled = this.page >= pages - 1;
  };

  // Search text of row i, lower-cased once when first asked for.
  function lowered(text) {
    var cache = [];
    return function (i) {
      var v = cache[i];
      if (v === undefined) v = cache[i] = text(i).toLowerCase();
      return v;
    };
  }

  var tables = [];
  maps.push(new Treemap("Flash", data.trees.flash));
  maps.push(new Treemap("RAM", data.trees.ram));

  var sym = data.symbols, strings = data.strings;
  function str(index) { return index < 0 ? null : strings[index]; }
  var symbolColumns = [
    {title: "Symbol", key: function (i) { return sym.name[i]; }, text: function (i) { return sym.name[i]; }},
    {title: "Size", num: true, key: function (i) { return sym.size[i]; }, text: function (i) { return bytes(sym.size[i]); }}
  ];
  if (compared) {
    symbolColumns.push({title: "Change", num: true, key: function (i) { return sym.change[i] || 0; },
      text: function (i) { return signed(sym.change[i] || 0); },
      cls: function (i) { return changeClass(sym.change[i] || 0); }});
  }
  [["Section", sym.section], ["Object file", sym.object], ["Archive", sym.archive]].forEach(function (pair) {
    var refs = pair[1];
    symbolColumns.push({title: pair[0], key: function (i) { return str(refs[i]); },
      text: function (i) { return str(refs[i]) || ""; }});
  });
  tables.push(new Table(body, "Symbols", sym.name.length, symbolColumns, lowered(function (i) {
    return [sym.name[i], str(sym.object[i]) || "", str(sym.archive[i]) || "", str(sym.section[i]) || ""]
      .join("\u0000");
  }), 1));

  if (compared) {
    var ch = data.changes;
    tables.push(new Table(body, "Changes since the baseline", ch.length, [
      {title: "Symbol", key: function (i) { return ch[i][0]; }, text: function (i) { return ch[i][0]; }},
      {title: "Status", key: function (i) { return ch[i][1]; }, text: function (i) { return ch[i][1]; }},
      {title: "Before", num: true, key: function (i) { return ch[i][2]; }, text: function (i) { return bytes(ch[i][2]); }},
      {title: "After", num: true, key: function (i) { return ch[i][3]; }, text: function (i) { return bytes(ch[i][3]); }},
      {title: "Change", num: true, key: function (i) { return ch[i][4]; }, text: function (i) { return signed(ch[i][4]); },
       cls: function (i) { return changeClass(ch[i][4]); }},
      {title: "Change %", num: true, key: function (i) { return ch[i][5]; }, text: function (i) { return percent(ch[i][5], true); },
       cls: function (i) { return changeClass(ch[i][4]); }}
    ], lowered(function (i) { return ch[i][0]; }), 4));
  }

  var currentQuery = "";
  var timer = null;
  search.addEventListener("input", function () {
    clearTimeout(timer);
    timer = setTimeout(function () {
      currentQuery = search.value.trim().toLowerCase();
      tables.forEach(function (t) { t.filter(currentQuery); });
      maps.forEach(function (m) { m.highlight(currentQuery); });
    }, 120);
  });
  if (compared) {
    // With a baseline, symbols are coloured by their change; by archive on request.
    var label = el("label", "colour", "Treemap colours: ");
    var choice = add(label, el("select"));
    [["change", "change since the baseline"], ["archive", "archive or object file"]].forEach(function (pair) {
      var option = add(choice, el("option", null, pair[1]));
      option.value = pair[0];
    });
    choice.addEventListener("change", function () {
      colourByChange = choice.value === "change";
      maps.forEach(function (m) { m.draw(); });
    });
    header.appendChild(label);
  }
  var resizeTimer = null;
  window.addEventListener("resize", function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () { maps.forEach(function (m) { m.draw(); }); }, 150);
  });

  maps.forEach(function (m) { m.draw(); });
  tables.forEach(function (t) { t.render(); });
  body.setAttribute("data-render-ms", String(Math.round(performance.now())));
  body.setAttribute("data-ready", "true");
})();
