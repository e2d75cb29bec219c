// The home page's server badge, filled from the health report.
"use strict";

(function () {
  const { api } = window.Orvane;
  const badge = document.getElementById("health");
  const text = document.getElementById("health-text");

  async function check() {
    try {
      const answer = await api("api/health");
      if (!answer.success || !answer.data) throw new Error(answer.message || "The server reported a problem.");
      const { version, messages, time } = answer.data;
      const count = Number(messages);
      const stored = `${messages} ${count === 1 ? "message" : "messages"} stored`;
      badge.dataset.state = "up";
      // Each part keeps to one line; a narrow screen breaks the line between parts.
      const parts = ["Server online", `version ${version}`, stored, `server time ${time}`];
      text.replaceChildren(...parts.flatMap((part, i) => [
        ...(i ? [" · "] : []),
        Object.assign(document.createElement("span"), { className: "part", textContent: part }),
      ]));
    } catch (err) {
      badge.dataset.state = "down";
      text.textContent = `Server unavailable: ${err.message}`;
    }
  }

  check();
})();
