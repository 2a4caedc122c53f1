document.getElementById("app").textContent = "läuft";
