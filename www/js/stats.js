// The statistics page: totals, a chart of the last 30 days, top pages and browser and system shares.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { ownerApi, ownerGate, el, notice, formatTime, svg, niceCeiling, t } = window.Orvane;
  const { locale } = window.OrvaneLang;

  const status = document.getElementById("stats-status");
  const figures = document.getElementById("stats-figures");
  const error = document.getElementById("stats-error");
  const refresh = document.getElementById("stats-refresh");
  const chartBox = document.getElementById("days-chart-box");
  const chart = document.getElementById("days-chart");
  const daysSummary = document.getElementById("days-summary");
  const pathList = document.getElementById("top-paths");
  const pathsEmpty = document.getElementById("paths-empty");
  const browserList = document.getElementById("browser-shares");
  const systemList = document.getElementById("system-shares");

  let days = [];

  // Made once: each toLocale...String call would build its formatter anew, which is slow.
  const numberFormat = new Intl.NumberFormat(locale);
  const dayFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", timeZone: "UTC" });
  const shareFormat = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });

  function number(n) {
    return numberFormat.format(Number(n));
  }

  // Resolves at the next frame, so the browser paints and answers input between pieces of work.
  function nextFrame() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }

  // one and many are rows of the language table with {count} where the number goes.
  function plural(n, one, many) {
    return t(n === 1 ? one : many, { count: number(n) });
  }

  // "2026-12-16" as "Dec 16", read as a calendar date (no time zone shift).
  function shortDate(text) {
    const [y, m, d] = text.split("-").map(Number);
    return dayFormat.format(new Date(Date.UTC(y, m - 1, d)));
  }

  // Views as bars and visitors as a line, drawn at the box's real pixel width so text keeps its size.
  // Built off the page and put in at once.
  function drawChart() {
    if (days.length === 0) {
      chart.replaceChildren();
      return;
    }
    const parts = document.createDocumentFragment();
    const width = Math.max(280, Math.round(chartBox.clientWidth) || 640), height = 240;
    const viewBox = `0 0 ${width} ${height}`;
    const left = 44, right = 8, top = 14, bottom = 30;
    const plotWidth = width - left - right, plotHeight = height - top - bottom;
    const ceiling = niceCeiling(Math.max(...days.map((d) => Math.max(d.views, d.visitors))));
    const y = (v) => top + plotHeight - (v / ceiling) * plotHeight;

    for (const fraction of [0, 0.5, 1]) {
      const value = ceiling * fraction;
      parts.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: y(value), y2: y(value) }));
      if (fraction === 0 || Number.isInteger(value)) {
        parts.append(svg("text", { x: left - 6, y: y(value) + 4, "text-anchor": "end" }, number(value)));
      }
    }
    const slot = plotWidth / days.length;
    const barWidth = Math.max(2, slot * 0.7);
    const labelEvery = slot >= 34 ? 2 : slot >= 18 ? 5 : 10;
    const points = [];
    days.forEach((day, i) => {
      const x = left + slot * i + (slot - barWidth) / 2;
      const barTop = y(day.views);
      const bar = svg("rect", {
        class: "bar",
        x, y: barTop, width: barWidth, height: Math.max(day.views > 0 ? 1 : 0, top + plotHeight - barTop), rx: 2,
        "data-date": day.date, "data-views": day.views, "data-visitors": day.visitors,
      });
      bar.append(svg("title", {}, `${shortDate(day.date)}: ${plural(day.views, "{count} view", "{count} views")}, ` +
        `${plural(day.visitors, "{count} visitor", "{count} visitors")}`));
      parts.append(bar);
      points.push([x + barWidth / 2, y(day.visitors)]);
      // Labels count back from today, so the newest day always has one.
      if ((days.length - 1 - i) % labelEvery === 0) {
        parts.append(svg("text", { x: x + barWidth / 2, y: height - 10, "text-anchor": "middle" }, shortDate(day.date)));
      }
    });
    parts.append(svg("polyline", { class: "visitors-line", points: points.map((p) => p.join(",")).join(" ") }));
    for (const [cx, cy] of points) parts.append(svg("circle", { class: "visitors-point", cx, cy, r: 2.5 }));

    chart.setAttribute("viewBox", viewBox);
    chart.replaceChildren(parts);

    const total = days.reduce((sum, d) => sum + d.views, 0);
    const busiest = days.reduce((best, d) => (d.views > best.views ? d : best), days[0]);
    const views = plural(total, "{count} view", "{count} views");
    daysSummary.textContent = busiest.views > 0
      ? t("{views} in the last 30 days; the busiest day was {date} with {busiest}.",
        { views, date: shortDate(busiest.date), busiest: plural(busiest.views, "{count} view", "{count} views") })
      : t("{views} in the last 30 days.", { views });
  }

  // One row per entry: its name, its count and share, and a bar as long as the share.
  function shareRow(name, count, total, label = name) {
    const share = total > 0 ? (count / total) * 100 : 0;
    const figure = share < 10 && share > 0 ? shareFormat.format(share) : String(Math.round(share));
    const shareText = `${figure} %`;
    return el("li", { "data-name": name, "data-count": count },
      el("span", { class: "share-name" }, label),
      el("span", { class: "share-figure" }, `${number(count)} · ${shareText}`),
      el("span", { class: "share-bar", "aria-hidden": "true" },
        el("span", { style: `width: ${share.toFixed(2)}%` })));
  }

  // A family the server names (its "Other" family in the page's language).
  function familyName(name) {
    return name === "Other" ? t("Other") : name;
  }

  function familyRows(list, counts, total) {
    const rows = Object.entries(counts || {})
      .filter(([, count]) => count > 0)
      .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
      .map(([name, count]) => shareRow(name, count, total, familyName(name)));
    list.replaceChildren(...(rows.length ? rows : [el("li", { class: "muted" }, t("No views yet."))]));
  }

  async function render(data) {
    days = Array.isArray(data.days) ? data.days : [];
    const automated = data.automated || {};
    const automatedTotal = (automated.crawlers || 0) + (automated.tools || 0) + (automated.empty || 0);
    const today = days.length ? days[days.length - 1] : { views: 0, visitors: 0 };
    document.getElementById("stat-views").textContent = number(data.views);
    document.getElementById("stat-since").textContent = data.since ? t("since {time}", { time: formatTime(data.since) }) : t("no views yet");
    document.getElementById("stat-today").textContent = number(data.views_today);
    document.getElementById("stat-visitors").textContent = number(today.visitors);
    document.getElementById("stat-automated").textContent = number(automatedTotal);
    document.getElementById("stat-automated-parts").textContent =
      t("{crawlers} crawlers · {tools} tools · {empty} without a user agent", {
        crawlers: number(automated.crawlers || 0), tools: number(automated.tools || 0), empty: number(automated.empty || 0),
      });
    await nextFrame();
    drawChart();
    await nextFrame();

    const paths = Array.isArray(data.top_paths) ? data.top_paths : [];
    const windowViews = days.reduce((sum, d) => sum + d.views, 0);
    pathList.replaceChildren(...paths.map((p) => shareRow(p.path, p.views, windowViews)));
    pathsEmpty.hidden = paths.length > 0;
    familyRows(browserList, data.browsers, data.views);
    familyRows(systemList, data.systems, data.views);
    status.textContent = t("Updated {time}", { time: formatTime(data.time) });
  }

  function clear() {
    figures.hidden = true;
    status.textContent = "";
  }

  const gate = ownerGate({
    what: "statistics", lead: "This site keeps its visitor statistics for its owner.", reload: () => load(), clear,
  });

  async function load() {
    refresh.disabled = true;
    status.textContent = t("Loading statistics…");
    notice(error, "");
    try {
      // With the owner's token set on the server, only its holder sees the figures (unless the
      // owner made them public).
      const answer = await ownerApi("api/stats");
      if (!gate.admits(answer)) return;
      if (!answer.success || !answer.data || typeof answer.data !== "object") {
        throw new Error(answer.message || t("The server could not give its statistics."));
      }
      figures.hidden = false;
      await render(answer.data);
    } catch (err) {
      status.textContent = "";
      notice(error, "error", err.message);
    } finally {
      refresh.disabled = false;
    }
  }

  refresh.addEventListener("click", load);
  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawChart, 150);
  });
  load();
});
