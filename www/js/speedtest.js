// The speed test: times a 10 MiB download, shows live progress, and charts the last runs kept in the browser.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { notice, svg, niceCeiling, t } = window.Orvane;
  const { locale } = window.OrvaneLang;
  const kMib = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const kSeconds = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const kExpectedBytes = 10 * 1024 * 1024;
  const kHistoryKey = "orvane.speedtest.runs";
  const kHistoryLength = 10;

  const start = document.getElementById("speed-start");
  const result = document.getElementById("speed-result");
  const progress = document.getElementById("speed-progress");
  const progressText = document.getElementById("speed-progress-text");
  const status = document.getElementById("speed-status");
  // Screen readers hear the start and the end; the progress line changes too often to be read out.
  const announce = document.getElementById("speed-announce");
  const chartBox = document.getElementById("speed-chart-box");
  const chart = document.getElementById("speed-chart");
  const empty = document.getElementById("history-empty");
  const summary = document.getElementById("history-summary");
  const clear = document.getElementById("history-clear");

  function mbps(bytes, seconds) {
    return seconds > 0 ? (bytes * 8) / seconds / 1e6 : 0;
  }

  function formatRate(value) {
    return value.toLocaleString(locale, { maximumFractionDigits: value < 100 ? 1 : 0 });
  }

  function mib(bytes) {
    return kMib.format(bytes / 1048576);
  }

  function loadHistory() {
    try {
      const runs = JSON.parse(localStorage.getItem(kHistoryKey) || "[]");
      return Array.isArray(runs) ? runs.filter((r) => r && Number.isFinite(r.mbps)).slice(-kHistoryLength) : [];
    } catch (err) {
      return [];
    }
  }

  function saveHistory(runs) {
    try {
      localStorage.setItem(kHistoryKey, JSON.stringify(runs.slice(-kHistoryLength)));
    } catch (err) {
      // Storage may be off (private windows); the chart then shows this visit's runs only.
    }
  }

  let history = loadHistory();

  // Draws the bars at the chart's real pixel width, so that its text keeps its size on a phone.
  function drawChart() {
    const hasRuns = history.length > 0;
    chartBox.hidden = !hasRuns;
    empty.hidden = hasRuns;
    clear.hidden = !hasRuns;
    chart.replaceChildren();
    if (!hasRuns) {
      summary.textContent = "";
      return;
    }
    const width = Math.max(280, Math.round(chartBox.clientWidth) || 640), height = 220;
    chart.setAttribute("viewBox", `0 0 ${width} ${height}`);
    const left = 52, right = 8, top = 26, bottom = 34;
    const plotWidth = width - left - right, plotHeight = height - top - bottom;
    const ceiling = niceCeiling(Math.max(...history.map((r) => r.mbps)));
    const y = (v) => top + plotHeight - (v / ceiling) * plotHeight;

    for (const fraction of [0, 0.5, 1]) {
      const value = ceiling * fraction;
      chart.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: y(value), y2: y(value) }));
      chart.append(svg("text", { x: left - 8, y: y(value) + 4, "text-anchor": "end" }, formatRate(value)));
    }
    chart.append(svg("text", { x: 4, y: 14 }, t("Mbit/s")));

    const slot = plotWidth / kHistoryLength;
    const barWidth = Math.min(44, slot * 0.62);
    const roomy = slot >= 48;
    history.forEach((run, i) => {
      const x = left + slot * i + (slot - barWidth) / 2;
      const barTop = y(run.mbps);
      const when = new Date(run.at);
      const label = Number.isNaN(when.getTime())
        ? `#${i + 1}`
        : when.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
      const bar = svg("rect", {
        class: i === history.length - 1 ? "bar latest" : "bar",
        x, y: barTop, width: barWidth, height: Math.max(1, top + plotHeight - barTop), rx: 3,
      });
      bar.append(svg("title", {}, t("{rate} Mbit/s at {time}", { rate: formatRate(run.mbps), time: label })));
      chart.append(bar);
      const figure = roomy ? formatRate(run.mbps)
        : run.mbps.toLocaleString(locale, { notation: "compact", maximumSignificantDigits: 3 });
      chart.append(svg("text", { class: "value", x: x + barWidth / 2, y: barTop - 6, "text-anchor": "middle" }, figure));
      chart.append(svg("text", { x: x + barWidth / 2, y: height - 12, "text-anchor": "middle" }, roomy ? label : `${i + 1}`));
    });
    const runs = history.map((r) => `${formatRate(r.mbps)} ${t("Mbit/s")}`).join(", ");
    summary.textContent = history.length === 1 ? t("Last run, oldest first: {runs}.", { runs })
      : t("Last {count} runs, oldest first: {runs}.", { count: history.length, runs });
  }

  async function run() {
    start.disabled = true;
    start.textContent = t("Testing…");
    notice(status, "");
    progress.value = 0;
    result.textContent = "…";
    progressText.textContent = t("Connecting…");
    announce.textContent = t("Speed test started.");
    const began = performance.now();
    try {
      let response;
      try {
        response = await fetch("api/tools/speedtest", { cache: "no-store" });
      } catch (err) {
        throw new Error(t("The server could not be reached."));
      }
      if (!response.ok || !response.body) throw new Error(t("The server answered {status}.", { status: response.status }));
      const total = Number(response.headers.get("Content-Length")) || kExpectedBytes;
      progress.max = total;
      const reader = response.body.getReader();
      let received = 0;
      let lastPaint = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        received += value.byteLength;
        const now = performance.now();
        if (now - lastPaint > 50 || received >= total) {
          lastPaint = now;
          const rate = mbps(received, (now - began) / 1000);
          progress.value = Math.min(received, total);
          result.textContent = formatRate(rate);
          progressText.textContent = t("{received} of {total} MiB · {rate} Mbit/s",
            { received: mib(received), total: mib(total), rate: formatRate(rate) });
        }
      }
      const seconds = (performance.now() - began) / 1000;
      if (received < total) throw new Error(t("The download ended early, after {received} MiB.", { received: mib(received) }));
      const rate = mbps(received, seconds);
      progress.value = total;
      result.textContent = formatRate(rate);
      progressText.textContent = t("Done: {received} MiB in {seconds} s, {rate} Mbit/s.",
        { received: mib(received), seconds: kSeconds.format(seconds), rate: formatRate(rate) });
      announce.textContent = t("Speed test finished: {rate} megabits per second.", { rate: formatRate(rate) });
      history = history.concat({ mbps: rate, at: new Date().toISOString() }).slice(-kHistoryLength);
      saveHistory(history);
      drawChart();
    } catch (err) {
      result.textContent = "–";
      progressText.textContent = t("The test did not finish.");
      announce.textContent = "";
      notice(status, "error", err.message);
    } finally {
      start.disabled = false;
      start.textContent = t("Run again");
    }
  }

  start.addEventListener("click", run);
  clear.addEventListener("click", () => {
    history = [];
    saveHistory(history);
    drawChart();
    start.focus();
  });
  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawChart, 150);
  });
  drawChart();
});
