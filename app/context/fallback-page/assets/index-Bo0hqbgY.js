document.getElementById("app").textContent = "Ovik Bar: this build has no front end (Node.js was not available).";
