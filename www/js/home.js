// The home page's server badge, filled from the health report.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { api, t } = window.Orvane;
  const badge = document.getElementById("health");
  const text = document.getElementById("health-text");

  async function check() {
    try {
      const answer = await api("api/health");
      if (!answer.success || !answer.data) throw new Error(answer.message || t("The server reported a problem."));
      const { version, messages, time } = answer.data;
      const count = Number(messages);
      const stored = t(count === 1 ? "{count} message stored" : "{count} messages stored", { count: messages });
      badge.dataset.state = "up";
      // Each part keeps to one line; a narrow screen breaks the line between parts.
      const parts = [t("Server online"), t("version {version}", { version }), stored, t("server time {time}", { time })];
      text.replaceChildren(...parts.flatMap((part, i) => [
        ...(i ? [" · "] : []),
        Object.assign(document.createElement("span"), { className: "part", textContent: part }),
      ]));
    } catch (err) {
      badge.dataset.state = "down";
      text.textContent = t("Server unavailable: {reason}", { reason: err.message });
    }
  }

  check();
});
