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
  add(header, el("h1", null, "Memory footprint of " + (data.meta.name || data.meta.target || "an unnamed build")));
  add(header, el("p", "meta", [
    "target " + (data.meta.target || "unknown"), "toolchain " + (data.meta.toolchain || "unknown"),
    "analysed " + data.meta.timestamp, "quellmark " + data.meta.version].join(" · ")));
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
  search.setAttribute("aria-keyshortcuts", "/");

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
    add(tr, r.over !== null ? el("td", "num over", "over by " + bytes(r.over) + " B") : el("td", "num", bytes(r.free)));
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
  // A node is [label, bytes, kind, change, children, symbol indices, full name];
  // children and indices come largest first. Drawing shows the larger members
  // of a node and merges the rest into one "N smaller" node, made here, which
  // opens into those members in turn, down to single symbols.
  var sym = data.symbols, strings = data.strings;
  var SHOW_MIN = 12, SHOW_MAX = 300, SHARE = 0.002;
  var maps = [];
  var colourByChange = compared;
  var showFree = false;
  var hierarchy = "region";
  var UNCHANGED = "#a9c2da";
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
  var GROUPS = {archive: true, object: true, dir: true, file: true};
  function bySize(a, b) { return b[1] - a[1]; }
  function restNode(count, size, children, syms) {
    return [number.format(count) + " smaller", size, "rest", null, children, syms, null];
  }
  function opens(node) { return node[4].length > 0 || (node[5] !== null && node[5] !== undefined && node[5].length > 0); }
  // The members drawn inside `node`: the larger ones, then one node for the rest.
  function kids(node) {
    if (node.qmKids) return node.qmKids;
    var out = [], total = node[1], shown = 0, i, n, size;
    if (node[5]) {
      var syms = node[5];
      for (i = 0, n = syms.length; i < n && i < SHOW_MAX; i++) {
        size = sym.size[syms[i]];
        if (i >= SHOW_MIN && size < total * SHARE) break;
        out.push([sym.name[syms[i]], size, "symbol", compared ? (sym.change[syms[i]] || 0) : null, [], null, null]);
        shown += size;
      }
      if (i < n) out.push(restNode(n - i, total - shown, [], syms.slice(i)));
    } else {
      var list = node[4];
      for (i = 0, n = list.length; i < n && i < SHOW_MAX; i++) {
        if (i >= SHOW_MIN && list[i][1] < total * SHARE) break;
        out.push(list[i]);
        shown += list[i][1];
      }
      if (i < n) out.push(restNode(n - i, total - shown, list.slice(i), null));
    }
    out.sort(bySize);
    node.qmKids = out;
    return out;
  }

  // Squarified layout of `nodes` (sorted largest first) into the rectangle.
  function squarify(nodes, x, y, w, h, place) {
    var total = 0, i;
    for (i = 0; i < nodes.length; i++) total += nodes[i][1];
    if (total <= 0 || w <= 0 || h <= 0) return;
    var scale = w * h / total;
    i = 0;
    while (i < nodes.length && nodes[i][1] <= 0) i++;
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

  // The roots a treemap switches between: by region or by source, each with
  // or without the free space of its regions drawn to scale.
  function withFree(root, regions) {
    var free = {};
    regions.forEach(function (r) { if (r.free) free[r.name] = r.free; });
    if (root[2] === "root" && root[4].length && root[4][0][2] === "region") {
      var children = root[4].map(function (region) {
        var f = free[region[0]];
        if (!f) return region;
        var inside = region[4].concat([["free", f, "free", null, [], null, null]]).sort(bySize);
        return [region[0], region[1] + f, "region", region[3], inside, null, null];
      });
      regions.forEach(function (r) {  // a region with nothing in it yet
        if (r.free && !root[4].some(function (n) { return n[0] === r.name; }))
          children.push([r.name, r.free, "region", null, [["free", r.free, "free", null, [], null, null]], null, null]);
      });
      children.sort(bySize);
      return ["all", children.reduce(function (t, n) { return t + n[1]; }, 0), "root", null, children, null, null];
    }
    var total = regions.reduce(function (t, r) { return t + (r.free || 0); }, 0);
    if (!total) return root;
    var all = root[4].concat([["free", total, "free", null, [], null, null]]).sort(bySize);
    return ["all", root[1] + total, "root", null, all, null, null];
  }

  function Treemap(title, key) {
    var self = this;
    var box = add(body, el("section", "treemap-box"));
    add(box, el("h2", null, title));
    this.title = title;
    this.key = key;
    this.regions = data.regions.filter(function (r) { return r.treemap === key; });
    this.roots = {};
    this.legend = add(box, el("ul", "legend"));
    this.regions.forEach(function (r) {
      var li = add(self.legend, el("li"));
      add(li, el("span", "name", r.name));
      var bar = add(li, el("span", "bar"));
      if (r.percent !== null) {
        var fill = add(bar, el("span", "fill" + (r.percent > 100 ? " over" : r.percent >= 90 ? " high" : "")));
        fill.style.width = Math.min(r.percent, 100) + "%";
      }
      add(li, el("span", "num", bytes(r.used) + " B used" + (r.length ? " of " + bytes(r.length) + " B" : "")));
      if (r.over !== null) add(li, el("span", "over", "over by " + bytes(r.over) + " B"));
      else if (r.free !== null) add(li, el("span", "free", bytes(r.free) + " B free"));
      else add(li, el("span", "free", "length unknown"));
    });
    this.crumbs = add(box, el("nav", "crumbs"));
    this.crumbs.setAttribute("aria-label", title + " treemap path");
    add(box, el("p", "info", "Click a rectangle to open it; the path above leads back (or press Escape in the " +
      "treemap). " + (compared ? "Red symbols grew since the baseline, green ones shrank; " : "") +
      "grey is bytes outside any symbol, or many small ones merged: click to open them."));
    this.area = add(box, el("div", "treemap"));
    this.area.setAttribute("data-treemap", title);
    this.area.tabIndex = 0;
    this.area.setAttribute("aria-label", title + " treemap");
    this.boxes = [];
    this.reset();
    this.area.addEventListener("click", function (event) {
      var target = event.target.closest(".node");
      if (!target || target.qmNode === undefined) return;
      if (opens(target.qmNode) && target.qmNode !== self.path[self.path.length - 1]) {
        self.path = target.qmPath;
        self.draw();
      }
    });
    this.area.addEventListener("keydown", function (event) {
      if ((event.key === "Escape" || event.key === "Backspace") && self.path.length > 1) {
        self.path = self.path.slice(0, -1);
        self.draw();
        event.preventDefault();
      }
    });
  }
  Treemap.prototype.root = function () {
    var name = hierarchy + (showFree ? "+free" : "");
    if (!this.roots[name]) {
      var base = hierarchy === "source" && data.source_trees ? data.source_trees[this.key] : data.trees[this.key];
      this.roots[name] = showFree ? withFree(base, this.regions) : base;
    }
    return this.roots[name];
  };
  Treemap.prototype.reset = function () {
    this.path = [this.root()];
    this.area.classList.toggle("empty", !this.path[0][1]);
  };
  Treemap.prototype.draw = function () {
    var self = this, area = this.area;
    // The size is read once (and again after a resize): reading it after
    // the last drawing would lay all of that out first.
    if (!this.size) this.size = [area.clientWidth, area.clientHeight];
    var W = this.size[0], H = this.size[1];
    area.textContent = "";
    this.crumbs.textContent = "";
    this.boxes = [];
    if (area.classList.contains("empty")) {
      area.textContent = "Nothing in " + this.title.toLowerCase() + " regions.";
      area.setAttribute("data-boxes", "0");
      return;
    }
    this.path.forEach(function (node, depth) {
      var crumb = add(self.crumbs, el("button", "crumb", depth === 0 ? "all " + self.title.toLowerCase() : node[0]));
      crumb.type = "button";
      if (depth === self.path.length - 1) crumb.setAttribute("aria-current", "location");
      crumb.addEventListener("click", function () { self.path = self.path.slice(0, depth + 1); self.draw(); });
    });
    var count = 0;
    var fragment = document.createDocumentFragment();
    // Largest rectangle first, so that when MAX_BOXES is reached what is
    // left undrawn is the smallest: a heap of pending rectangles by area.
    var queue = [], top = this.path[this.path.length - 1];
    function push(item) {
      item.area = item[4] * item[5];
      var i = queue.length;
      queue.push(item);
      while (i > 0) {
        var parent = (i - 1) >> 1;
        if (queue[parent].area >= item.area) break;
        queue[i] = queue[parent]; i = parent;
      }
      queue[i] = item;
    }
    function pop() {
      var first = queue[0], last = queue.pop();
      if (queue.length) {
        var i = 0, n = queue.length;
        for (;;) {
          var l = 2 * i + 1, r = l + 1, m = i;
          var big = last.area;
          if (l < n && queue[l].area > big) { m = l; big = queue[l].area; }
          if (r < n && queue[r].area > big) m = r;
          if (m === i) break;
          queue[i] = queue[m]; i = m;
        }
        queue[i] = last;
      }
      return first;
    }
    function draw(node, path, x, y, w, h, group) {
      if (w < 2 || h < 2) return;
      if (node[2] === "root") {
        squarify(kids(node), x, y, w, h, function (child, cx, cy, cw, ch) {
          push([child, path.concat([child]), cx, cy, cw, ch, null]);
        });
        return;
      }
      // An archive, object file, folder or source file of one member is drawn
      // as that member (regions and sections always show).
      while (node !== top && GROUPS[node[2]] && opens(node) && kids(node).length === 1) {
        if (!group) group = node[0];
        node = kids(node)[0];
        path = path.concat([node]);
      }
      count++;
      var div = el("div", "node kind-" + node[2]);
      div.style.cssText = "left:" + x + "px;top:" + y + "px;width:" + Math.max(w - 1, 1) + "px;height:" +
        Math.max(h - 1, 1) + "px";
      div.qmNode = node; div.qmPath = path;
      var tip = (node[6] || node[0]) + "\n" + bytes(node[1]) + " B";
      if (compared && node[3] !== null && node[3] !== undefined) tip += "\n" + signed(node[3]) + " B since the baseline";
      div.title = tip;
      var open = opens(node);
      if (!open) {
        var colour = leafColour(node, group);
        if (colour) div.style.background = colour;
        if (colour === UNCHANGED) div.classList.add("unchanged");
      }
      // A container shows its name above its members when there is room for
      // both; a small one gives all its room to its members.
      var header = open ? w > 48 && h > 40 : w > 36 && h > 14;
      if (header) add(div, el("span", "label", node[0]));
      fragment.appendChild(div);
      self.boxes.push([div, (node[6] || node[0]).toLowerCase()]);
      if (open && w > 4 && h > 4) {
        var inner = node[2] === "archive" || node[2] === "dir" || (!group && (node[2] === "object" || node[2] === "file"))
          ? node[0] : group;
        var above = header ? 16 : 1, side = header ? 2 : 1;
        squarify(kids(node), x + side, y + above, w - 2 * side, h - above - side, function (child, cx, cy, cw, ch) {
          push([child, path.concat([child]), cx, cy, cw, ch, inner]);
        });
      }
    }
    draw(top, this.path, 0, 0, W, H, null);
    while (queue.length && count < MAX_BOXES) {
      var item = pop();
      draw(item[0], item[1], item[2], item[3], item[4], item[5], item[6]);
    }
    area.appendChild(fragment);
    area.setAttribute("data-boxes", String(count));
    this.highlight(currentQuery);
  };
  Treemap.prototype.highlight = function (query) {
    this.area.classList.toggle("searching", !!query);
    for (var i = 0; i < this.boxes.length; i++) {
      this.boxes[i][0].classList.toggle("hit", !!query && this.boxes[i][1].indexOf(query) >= 0);
    }
  };

  var controls = add(body, el("div", "controls"));
  if (data.source_trees) {
    var byLabel = add(controls, el("label", "hierarchy", "Treemaps by: "));
    var by = add(byLabel, el("select"));
    [["region", "region › section › archive › object › symbol"], ["source", "folder › source file › symbol"]]
      .forEach(function (pair) { add(by, el("option", null, pair[1])).value = pair[0]; });
    by.addEventListener("change", function () {
      hierarchy = by.value;
      maps.forEach(function (m) { m.reset(); m.draw(); });
    });
  }
  var freeLabel = add(controls, el("label", "show-free"));
  var freeBox = add(freeLabel, el("input"));
  freeBox.type = "checkbox";
  freeLabel.appendChild(document.createTextNode(" free space to scale"));
  freeBox.addEventListener("change", function () {
    showFree = freeBox.checked;
    maps.forEach(function (m) { m.reset(); m.draw(); });
  });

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
      th.tabIndex = 0;
      function sortHere() {
        self.descending = self.sortBy === index ? !self.descending : !!col.num;
        self.sortBy = index; self.sort(); self.render();
      }
      th.addEventListener("click", sortHere);
      th.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") { sortHere(); event.preventDefault(); }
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
        var td = tr.appendChild(el("td", (col.num ? "num " : "") + (col.cls ? col.cls(i) : ""), col.text(i)));
        if (col.tip) { var tip = col.tip(i); if (tip) td.title = tip; }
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
  maps.push(new Treemap("Flash", "flash"));
  maps.push(new Treemap("RAM", "ram"));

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
  [["Section", sym.section], ["Object file", sym.object], ["Archive", sym.archive]]
    .concat(sym.source ? [["Source file", sym.source]] : []).forEach(function (pair) {
    var refs = pair[1];
    // Paths show by their short names; the full path is the cell's tooltip and is searched.
    symbolColumns.push({title: pair[0], key: function (i) { return refs[i] < 0 ? null : data.labels[refs[i]]; },
      text: function (i) { return refs[i] < 0 ? "" : data.labels[refs[i]]; },
      tip: function (i) { return refs[i] >= 0 && data.labels[refs[i]] !== strings[refs[i]] ? strings[refs[i]] : null; }});
  });
  tables.push(new Table(body, "Symbols", sym.name.length, symbolColumns, lowered(function (i) {
    return [sym.name[i], str(sym.object[i]) || "", str(sym.archive[i]) || "", str(sym.section[i]) || "",
            sym.source ? str(sym.source[i]) || "" : ""].join("\u0000");
  }), 1));

  // Contributors, then source files and folders when the build names them.
  // Rows: [shown name, full name, flash, ram, symbols]; a null name has no compile unit.
  function pathTable(title, first, rows) {
    function name(i) { return rows[i][0]; }
    function count(at) {
      return {title: ["", "", "Flash", "RAM", "Symbols"][at], num: true, key: function (i) { return rows[i][at]; },
              text: function (i) { return bytes(rows[i][at]); }};
    }
    tables.push(new Table(body, title, rows.length, [
      {title: first, key: name, text: function (i) { return name(i) === null ? "(no compile unit)" : name(i); },
       tip: function (i) { return rows[i][1]; }}, count(2), count(3), count(4)
    ], lowered(function (i) { return rows[i][1] || rows[i][0] || ""; }), 1));
  }
  function withFull(rows) { return rows.map(function (r) { return [r[0], r[0], r[1], r[2], r[3]]; }); }
  pathTable("Contributors", "Archive or object", data.contributors);
  if (data.sources) pathTable("Source files", "Source file", withFull(data.sources));
  if (data.directories) pathTable("Directories", "Directory", withFull(data.directories));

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
  function runSearch() {
    clearTimeout(timer);
    currentQuery = search.value.trim().toLowerCase();
    tables.forEach(function (t) { t.filter(currentQuery); });
    maps.forEach(function (m) { m.highlight(currentQuery); });
  }
  search.addEventListener("input", function () {
    clearTimeout(timer);
    timer = setTimeout(runSearch, 120);
  });
  search.addEventListener("keydown", function (event) {
    if (event.key === "Enter") runSearch();
    if (event.key === "Escape") { search.value = ""; runSearch(); }
  });
  document.addEventListener("keydown", function (event) {
    // "/" anywhere but in a field goes to the search box.
    if (event.key === "/" && !/^(INPUT|SELECT|TEXTAREA)$/.test(document.activeElement.tagName)) {
      search.focus();
      event.preventDefault();
    }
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
    resizeTimer = setTimeout(function () { maps.forEach(function (m) { m.size = null; m.draw(); }); }, 150);
  });

  maps.forEach(function (m) { m.draw(); });
  tables.forEach(function (t) { t.render(); });
  body.setAttribute("data-render-ms", String(Math.round(performance.now())));
  body.setAttribute("data-ready", "true");
})();
