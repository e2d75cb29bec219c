// The tools page: ping and traceroute towards a host, and the server's identity report.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { api, el, notice, t } = window.Orvane;

  const form = document.getElementById("probe-form");
  const hostField = document.getElementById("host");
  const buttons = form.querySelectorAll("button[type=submit]");
  const busy = document.getElementById("probe-busy");
  const busyText = document.getElementById("probe-busy-text");
  const status = document.getElementById("probe-status");
  const output = document.getElementById("probe-output");
  const limits = { ping: 10, traceroute: 20 };

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    // Enter in the host field submits without a submitter: that runs ping.
    const tool = event.submitter && event.submitter.value === "traceroute" ? "traceroute" : "ping";
    const host = hostField.value;
    buttons.forEach((b) => (b.disabled = true));
    notice(status, "");
    output.textContent = "";
    output.removeAttribute("data-tool");
    busyText.textContent = t("Running {tool} to {host}… (up to {seconds} seconds)",
      { tool, host: host.trim() || "…", seconds: limits[tool] });
    busy.hidden = false;
    output.setAttribute("aria-busy", "true");
    try {
      const answer = await api(`api/tools/${tool}?host=${encodeURIComponent(host)}`);
      if (answer.status !== 200 || !answer.data) {
        notice(status, "error", el("strong", {}, answer.message || t("Error {status}", { status: answer.status })));
        hostField.focus();
        return;
      }
      output.dataset.tool = tool;
      output.textContent = answer.data.output;
      if (!answer.success) {
        notice(status, "error", t("{tool} could not run for {host}: the command gave no output.",
          { tool, host: answer.data.host }));
      }
    } catch (err) {
      notice(status, "error", err.message);
    } finally {
      busy.hidden = true;
      output.removeAttribute("aria-busy");
      buttons.forEach((b) => (b.disabled = false));
    }
  });

  const table = document.getElementById("whoami-table");
  const whoamiStatus = document.getElementById("whoami-status");
  const whoamiRefresh = document.getElementById("whoami-refresh");

  async function whoami() {
    whoamiRefresh.disabled = true;
    table.setAttribute("aria-busy", "true");
    notice(whoamiStatus, "");
    try {
      const answer = await api("api/tools/whoami");
      if (!answer.success || !answer.data) throw new Error(answer.message || t("The server sent no report."));
      for (const cell of table.querySelectorAll("td[data-key]")) {
        const value = answer.data[cell.dataset.key];
        cell.textContent = typeof value === "string" && value !== "" ? value : "—";
      }
    } catch (err) {
      notice(whoamiStatus, "error", err.message);
    } finally {
      whoamiRefresh.disabled = false;
      table.removeAttribute("aria-busy");
    }
  }

  whoamiRefresh.addEventListener("click", whoami);
  whoami();
});
